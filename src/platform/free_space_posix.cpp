/*
 * Asks statvfs about the file system and turns its block count into bytes.
 */
#include "platform/free_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

namespace brisvale::platform {

std::uintmax_t freeSpace(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    throw std::filesystem::filesystem_error("cannot query free space", path,
                                            std::error_code(errno, std::system_category()));
  }
  // f_bavail counts f_frsize units, not f_bsize, and omits root's reserve; the cast comes first so
  // narrower operands cannot overflow.
  return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace brisvale::platform
