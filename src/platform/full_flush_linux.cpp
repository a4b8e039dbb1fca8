// On Linux fsync returns once the data is on the medium: the block layer sends the drive a
// cache flush (or writes with FUA) before it completes.
#include "platform/full_flush.hpp"

#include <unistd.h>

namespace brisvale::platform {

int fullFlush(int fd) {
  return ::fsync(fd);
}

}  // namespace brisvale::platform
