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

void exchangeEntries(const std::filesystem::path& first, const std::filesystem::path& second) {
  if (::renamex_np(first.c_str(), second.c_str(), RENAME_SWAP) != 0) {
    throw std::filesystem::filesystem_error("cannot exchange", first, second,
                                            std::error_code(errno, std::system_category()));
  }
}

}  // namespace brisvale::platform
