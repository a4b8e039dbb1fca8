#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "platform/files.hpp"

namespace brisvale::platform {

void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) != 0) {
    throw std::filesystem::filesystem_error("cannot move", from, to,
                                            std::error_code(errno, std::system_category()));
  }
}

}  // namespace brisvale::platform
