#include "package/tool_runner.hpp"

#include "manifest/release.hpp"
#include "package/utf8.hpp"
#include "platform/process.hpp"

namespace brisvale {
namespace {

// Cut before decoding: a character cut at the limit shows as U+FFFD.
UpdateFailure toolFailure(const std::string& output) {
  return UpdateFailure(kCheckFailed + decodedUTF8(output.substr(0, kFailureOutputBytes)));
}

}  // namespace

std::string run(const std::filesystem::path& tool, const std::vector<std::string>& arguments) {
  std::string output;
  if (platform::runTool(tool, arguments, [&](std::string_view piece) { output += piece; }) != 0) {
    throw toolFailure(output);
  }
  return decodedUTF8(std::move(output));
}

}  // namespace brisvale
