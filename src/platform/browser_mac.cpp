#include "platform/browser.hpp"

namespace brisvale::platform {

BrowserCommand browserCommand(const std::string& url) {
  // open hands the address to Launch Services, which opens the player's default browser
  // and fails when no application takes web addresses.
  return {"/usr/bin/open", {url}};
}

}  // namespace brisvale::platform
