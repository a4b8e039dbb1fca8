// On Linux the launcher starts the game itself, so the game carries the marker: the start
// takes a shared flock on the marker and hands the descriptor to the game (SpawnOptions::
// inherited), which keeps the lock as long as it, or any process it started with the
// descriptor, runs; the system drops it when the last of them ends, however it ends. The
// remover's exclusive flock without waiting then fails exactly while a game runs.
#include "platform/game_folder.hpp"

namespace brisvale::platform {

bool gameFolderInUse(const std::filesystem::path& folder, FileLock& hold) {
  return FileLock::tryLock(gameMarkerIn(folder), hold) != FileLock::Outcome::locked;
}

}  // namespace brisvale::platform
