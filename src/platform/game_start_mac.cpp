// The game is opened by Launch Services, as the Finder opens an application: open(1) asks it
// to open the bundle with the arguments after --args (open -n -a BUNDLE --args ARGUMENT...),
// returns once the application has been launched, and ends with a non-zero status and its
// reason on standard error when it could not be (no such bundle, no program in it, a damaged
// or refused signature). The game is then launchd's child, not ours: it outlives the launcher
// and leaves no zombie, and the launcher waits only for open itself.
//
// This is the documented way to reach the workspace service from C++ without Objective-C.
// An Objective-C++ variant on NSWorkspace's openApplication would need the AppKit headers,
// which the compile check of the macOS sources on Linux does not have, so it could not be
// proven there; open(1) gives the same open configuration: its defaults, and the argument
// list. -n asks for a new instance every time, as the game's start does on Linux: without it
// Launch Services brings forward any running instance with the same bundle identifier, which
// after an update may be the build before, started without the argument given now.
#include "platform/game_start.hpp"

#include <algorithm>
#include <string>

#include "platform/process.hpp"

namespace brisvale::platform {
namespace {

constexpr char kOpen[] = "/usr/bin/open";

// open's own words, without the line ends around them.
std::string trimmed(std::string text) {
  const auto blank = text.find_last_not_of(" \t\r\n");
  text.erase(blank == std::string::npos ? 0 : blank + 1);
  text.erase(0, std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  return text;
}

}  // namespace

void startApplication(const std::filesystem::path& bundle,
                      const std::vector<std::string>& arguments) {
  std::vector<std::string> openArguments{"-n", "-a", bundle.string(), "--args"};
  openArguments.insert(openArguments.end(), arguments.begin(), arguments.end());
  std::string said;
  const int status =
      runTool(kOpen, openArguments, [&said](std::string_view piece) { said.append(piece); });
  if (status == 0) {
    return;
  }
  // Launch Services' reason, exactly as open gives it, is the failure's description.
  said = trimmed(std::move(said));
  if (said.empty()) {
    said = status < 0 ? std::string(kOpen) + " was ended by a signal"
                      : std::string(kOpen) + " ended with status " + std::to_string(status);
  }
  throw GameStartFailure(said);
}

}  // namespace brisvale::platform
