#pragma once

#include <filesystem>

namespace brisvale::platform {

// An exclusive advisory lock on a lock file, held for the object's life. Another process or
// another call in this process that holds it makes tryLock fail at once: nobody waits.
class FileLock {
 public:
  enum class Outcome { locked, cannotOpen, heldElsewhere };

  // Opens `path` read-write, creating it with mode 0600 if missing and refusing a symbolic
  // link, then takes flock(LOCK_EX | LOCK_NB). The lock file's folder is never created.
  static Outcome tryLock(const std::filesystem::path& path, FileLock& lock);

  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Unlocks and closes; a failure of either cannot be acted on and is ignored.
  ~FileLock();

 private:
  int fd_ = -1;
};

}  // namespace brisvale::platform
