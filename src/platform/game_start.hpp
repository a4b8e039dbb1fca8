#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brisvale::platform {

// Starts the program of the application bundle `bundle` (its Contents/MacOS/ program named
// after the bundle) with exactly `arguments`, detached from the launcher: the game keeps
// running when the launcher quits and is never left behind as a zombie. Returns once the
// program runs. A failure to start it throws std::system_error carrying the system's own
// description.
void startApplication(const std::filesystem::path& bundle,
                      const std::vector<std::string>& arguments);

}  // namespace brisvale::platform
