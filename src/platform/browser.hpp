// Opening a web address in the desktop's browser.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace brisvale::platform {

// The desktop's program that opens an address in the browser, with its arguments (the
// address last): xdg-open as found on PATH on Linux, open on macOS. An empty program when
// the system has none.
struct BrowserCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};
BrowserCommand browserCommand(const std::string& url);

// Asks the desktop to open `url` in the browser. False when that cannot be done: no opener
// program, one that cannot be started, or one that ends in failure (xdg-open does when it
// finds no browser) within `settle`. An opener still running after `settle` is taken to have
// opened the address, since some keep running as long as the browser they started; it is
// left to end on its own. Blocks for at most about `settle`. Never throws.
bool openInBrowser(const std::string& url,
                   std::chrono::milliseconds settle = std::chrono::seconds(3));

}  // namespace brisvale::platform
