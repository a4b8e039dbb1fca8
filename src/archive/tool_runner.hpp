// The runner for external tools: the archive listings here, unpacking and the code seal
// check of an install.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/release.hpp"

namespace brisvale {

// Begins the message of every failed tool; the tool's own output follows.
inline constexpr char kCheckFailed[] = "安装校验失败：";
// How much of a failed tool's output its message shows, counted in bytes before decoding.
inline constexpr std::size_t kFailureOutputBytes = 800;

// Runs the executable at the absolute path `tool` with `arguments`, no shell in between,
// and returns everything it wrote to standard output and standard error, interleaved as
// written, decoded as UTF-8 (see decodedUTF8). A non-zero exit status or a death by signal
// throws UpdateFailure: kCheckFailed and the first kFailureOutputBytes bytes of the output,
// decoded, untrimmed. A tool that cannot be started throws std::system_error with the
// errno. The tool reads no input and dies with the launcher (see platform::runTool). Blocks
// until the tool has exited; safe to call from several threads at once. A stop requested on
// `stop` kills the tool at once and throws platform::cancelled(), never a tool failure.
std::string run(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                const std::stop_token& stop = {});

// How a tool run by runLines ended.
struct ToolEnd {
  int status = 0;    // its exit status, or -1 when a signal ended it
  std::string head;  // the first kFailureOutputBytes bytes of its output, undecoded
};

// Runs the tool as `run` does, but keeps no more of its output than `head`: each line goes
// to `line` as it arrives, decoded as UTF-8, without its line feed, empty ones included and
// the last one also when no line feed ends it. Returns how the tool ended rather than
// throwing for a failure, for tools whose exit status says more than success or failure.
// What `line` throws passes on once the tool has been reaped.
ToolEnd runLines(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                 const std::function<void(std::string_view)>& line);

// The failure `run` throws for a tool whose output began with `head`.
UpdateFailure toolFailure(std::string_view head);

}  // namespace brisvale
