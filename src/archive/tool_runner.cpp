#include "archive/tool_runner.hpp"

#include "archive/utf8.hpp"
#include "platform/process.hpp"

namespace brisvale {

// Cut before decoding: a character cut at the limit shows as U+FFFD.
UpdateFailure toolFailure(std::string_view head) {
  return UpdateFailure(kCheckFailed +
                       decodedUTF8(std::string(head.substr(0, kFailureOutputBytes))));
}

std::string run(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                const std::stop_token& stop) {
  std::string output;
  if (platform::runTool(
          tool, arguments, [&](std::string_view piece) { output += piece; }, stop) != 0) {
    throw toolFailure(output);
  }
  return decodedUTF8(std::move(output));
}

ToolEnd runLines(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                 const std::function<void(std::string_view)>& line) {
  ToolEnd end;
  // A line feed is never part of a longer UTF-8 sequence, so decoding line by line gives what
  // decoding the whole output would.
  std::string pending;
  end.status = platform::runTool(tool, arguments, [&](std::string_view piece) {
    end.head.append(
        piece.substr(0, kFailureOutputBytes - std::min(end.head.size(), kFailureOutputBytes)));
    for (std::size_t feed; (feed = piece.find('\n')) != std::string_view::npos;) {
      pending.append(piece.substr(0, feed));
      line(decodedUTF8(std::move(pending)));
      pending.clear();
      piece.remove_prefix(feed + 1);
    }
    pending.append(piece);
  });
  if (!pending.empty()) {
    line(decodedUTF8(std::move(pending)));
  }
  return end;
}

}  // namespace brisvale
