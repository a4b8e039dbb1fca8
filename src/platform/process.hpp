// Starting an external tool and collecting what it prints.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brisvale::platform {

struct ToolOutcome {
  std::string output;  // standard output and standard error together, in the order written
  bool succeeded = false;  // exited with status 0; any other status or a signal is a failure
};

// Starts the executable at `tool` with `arguments` following the program name, with no
// shell in between. Environment, working directory and standard input are the caller's.
// One pipe is both the tool's standard output and its standard error; it is read to end
// of file, and only then is the tool waited for. A tool that cannot be started (missing,
// not executable, not a program) throws std::system_error carrying the errno.
//
// Blocks the calling thread until the tool has exited; calls on several threads may run at
// once, and no tool inherits another's pipe.
ToolOutcome runTool(const std::filesystem::path& tool, const std::vector<std::string>& arguments);

}  // namespace brisvale::platform
