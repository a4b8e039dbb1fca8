#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/files.hpp"

namespace brisvale::platform {

void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    throw std::filesystem::filesystem_error("cannot move", from, to,
                                            std::error_code(errno, std::system_category()));
  }
}

void exchangeEntries(const std::filesystem::path& first, const std::filesystem::path& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
    throw std::filesystem::filesystem_error("cannot exchange", first, second,
                                            std::error_code(errno, std::system_category()));
  }
}

}  // namespace brisvale::platform
