// A file descriptor owned by one object. Internal to the platform's sources.
#pragma once

#include <unistd.h>

namespace brisvale::platform {

// Closes a descriptor on every way out; a close failure during unwinding cannot be
// reported, so a writer that must see it closes explicitly (release, then close).
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace brisvale::platform
