/*
 * Takes a non-blocking flock whose descriptor, once stored in the FileLock, keeps it held until
 * destruction.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace brisvale::platform {

FileLock::Outcome FileLock::tryLock(const std::filesystem::path& path, FileLock& lock) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Outcome::cannotOpen;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Only a signal's interruption is retried; every other flock error is reported as
    // heldElsewhere.
    if (errno != EINTR) {
      ::close(fd);
      return Outcome::heldElsewhere;
    }
  }
  lock.fd_ = fd;
  return Outcome::locked;
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace brisvale::platform
