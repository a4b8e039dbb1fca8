// On macOS fsync only moves the data from the host to the drive, which may keep it in its
// cache and write it later, out of order; a power loss then takes it. fcntl(F_FULLFSYNC)
// does what fsync does and then asks the drive to write its whole cache to the medium, and
// returns once it has (fcntl(2), fsync(2)). Every flush here is that one; it drains the
// drive's queue, so it costs more than an fsync, which is the price of the promise that a
// version folder is on disk before "active.json" names it.
#include "platform/full_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brisvale::platform {

int fullFlush(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) {
    return 0;
  }
  // Some file systems refuse the request itself (network volumes such as SMB and NFS, some
  // FAT and exFAT drivers): there fsync is the most the system can do, and it still puts the
  // data beyond this machine's caches. Any other failure (EIO, ENOSPC) is the flush's own and
  // is reported as it is.
  if (errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL) {
    return ::fsync(fd);
  }
  return -1;
}

}  // namespace brisvale::platform
