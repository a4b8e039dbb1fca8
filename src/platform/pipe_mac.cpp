// The system has no call that makes a pipe close-on-exec at once (no pipe2): pipe, then
// FD_CLOEXEC on each end. Every program this process starts is forked by process_posix.cpp
// under a ForkGuard, and the window opens the website through Launch Services, which starts
// no child of ours; so one lock that both take keeps every child from seeing an end before
// its flag is set.
#include "platform/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace brisvale::platform {
namespace {

std::mutex& forkLock() {
  static std::mutex lock;
  return lock;
}

bool setFlags(int fd, bool nonBlocking) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return false;
  }
  if (!nonBlocking) {
    return true;
  }
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

bool makePipe(int (&ends)[2], bool nonBlocking) {
  const std::lock_guard noForkMeanwhile(forkLock());
  if (::pipe(ends) != 0) {
    return false;
  }
  if (!setFlags(ends[0], nonBlocking) || !setFlags(ends[1], nonBlocking)) {
    int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    errno = error;
    return false;
  }
  return true;
}

ForkGuard::ForkGuard() {
  forkLock().lock();
}

ForkGuard::~ForkGuard() {
  forkLock().unlock();
}

}  // namespace brisvale::platform
