#pragma once

#include <cstdint>
#include <filesystem>

namespace brisvale::platform {

// Bytes available to this user on the file system holding `path`; a failed query throws
// the file system's error.
std::uintmax_t freeSpace(const std::filesystem::path& path);

}  // namespace brisvale::platform
