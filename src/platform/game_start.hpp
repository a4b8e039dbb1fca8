#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisvale::platform {

// A start that the system's workspace service refused; what() is its own reason.
class GameStartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts the program of the application bundle `bundle` (its Contents/MacOS/ program named
// after the bundle) with exactly `arguments`, detached from the launcher: the game keeps
// running when the launcher quits and is never left behind as a zombie. Returns once the
// program runs. A failure to start it throws std::system_error carrying the system's own
// description (Linux, where the launcher starts the program itself), or GameStartFailure
// with the workspace service's reason (macOS, where Launch Services starts it).
void startApplication(const std::filesystem::path& bundle,
                      const std::vector<std::string>& arguments);

}  // namespace brisvale::platform
