// fs_shutdown PATH: stops the ext4 file system that holds PATH at once, as a power cut
// would: from this moment nothing more reaches its disk, not even the journal's pending
// transactions. The power-loss test remounts it afterwards and looks at what survived.
// Needs CAP_SYS_ADMIN.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// ext4's shutdown request and its "do not flush the journal" flag, as the kernel's
// fs/ext4/ext4.h defines them; the headers Debian exports do not carry them.
constexpr unsigned long kShutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kNoLogFlush = 0x2;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fs_shutdown PATH\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "fs_shutdown: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::uint32_t flags = kNoLogFlush;
  if (::ioctl(fd, kShutdown, &flags) != 0) {
    std::fprintf(stderr, "fs_shutdown: %s: %s\n", argv[1], std::strerror(errno));
    ::close(fd);
    return 1;
  }
  ::close(fd);
  return 0;
}
