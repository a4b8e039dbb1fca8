// Starting an external tool and reading what it prints.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvale::platform {

// Starts the executable at `tool` with `arguments` following the program name, with no
// shell in between. Environment, working directory and standard input are the caller's;
// the tool starts with no signal blocked and SIGPIPE at its default. One pipe is both its
// standard output and its standard error; it is read to end of file, each piece handed to
// `consume` as it arrives (the two streams interleaved as written), and only then is the
// tool waited for. Returns whether it exited with status 0; any other status or a death by
// a signal is false. A tool that cannot be started (missing, not executable, not a
// program) throws std::system_error carrying the errno.
//
// Blocks the calling thread until the tool has exited. If `consume` throws, the pipe is
// closed and the tool reaped before the exception passes on. Calls on several threads may
// run at once; no tool inherits another's pipe.
bool runTool(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
             const std::function<void(std::string_view)>& consume);

}  // namespace brisvale::platform
