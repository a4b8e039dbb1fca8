// Stand-ins for external tools, made at test time: small shell scripts with a chosen
// output, exit status or deadly signal.
#pragma once

#include <filesystem>
#include <string>

namespace brisvale::testing {

struct FakeTool {
  std::string out;  // written to standard output first
  std::string err;  // then to standard error
  int exitStatus = 0;
  int signal = 0;  // when set, the tool kills itself with it after writing
  // When set, the tool waits this many seconds after writing, before it ends.
  double delay = 0;
  // When set, the tool writes each of its arguments in square brackets to standard output
  // before `out`: "[-Z][-1][/path]".
  bool echoArguments = false;
};

// Writes the tool into `folder` as the executable `name` (its output beside it) and
// returns its absolute path.
std::filesystem::path makeFakeTool(const std::filesystem::path& folder, const std::string& name,
                                   const FakeTool& tool);

}  // namespace brisvale::testing
