#include "package/tool_runner.hpp"

#include <string_view>

#include "manifest/release.hpp"
#include "package/utf8.hpp"
#include "platform/process.hpp"

namespace brisvale {

std::string run(const std::filesystem::path& tool, const std::vector<std::string>& arguments) {
  platform::ToolOutcome outcome = platform::runTool(tool, arguments);
  if (!outcome.succeeded) {
    // Cut before decoding: a character cut at the limit shows as U+FFFD.
    std::string_view shown = std::string_view(outcome.output).substr(0, kFailureOutputBytes);
    throw UpdateFailure(kCheckFailed + decodedUTF8(shown));
  }
  return decodedUTF8(outcome.output);
}

}  // namespace brisvale
