// Whether a game runs from a version folder, so that the remover of unused version folders
// never takes one from under a running game.
#pragma once

#include <filesystem>

#include "platform/file_lock.hpp"

namespace brisvale::platform {

// The marker file a game start leaves in `folder`, the folder that holds the bundle.
inline std::filesystem::path gameMarkerIn(const std::filesystem::path& folder) {
  return folder / "game.lock";
}

// Whether a game started by startApplication from a bundle in `folder` may still run. When
// none does, returns false; on Linux `hold` then locks the folder's marker exclusively, and
// while it is held no game starts from the folder (a start waits, then finds the marker
// moved and fails), so the caller can rename the folder away. A folder that cannot be judged
// counts as in use. How each system tells is said in game_folder_linux.cpp and
// game_folder_mac.cpp.
bool gameFolderInUse(const std::filesystem::path& folder, FileLock& hold);

}  // namespace brisvale::platform
