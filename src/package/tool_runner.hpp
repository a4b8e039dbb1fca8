// The runner for external tools: the archive listings here, unpacking and the code seal
// check of an install.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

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
// errno. Blocks until the tool has exited; safe to call from several threads at once.
std::string run(const std::filesystem::path& tool, const std::vector<std::string>& arguments);

}  // namespace brisvale
