#include "platform/browser.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace brisvale::platform {

BrowserCommand browserCommand(const std::string& url) {
  // xdg-open asks the desktop which browser the player chose, or finds one itself.
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') {
      continue;  // a relative entry would depend on where the launcher was started
    }
    std::filesystem::path candidate = std::filesystem::path(folder) / "xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) {
      return {candidate, {url}};
    }
  }
  return {};
}

}  // namespace brisvale::platform
