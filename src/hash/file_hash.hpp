#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace brisvale {

// The most of a file fileHash holds in memory at once; packages may be far larger.
inline constexpr std::size_t kHashChunk = 1 << 20;

// The SHA-256 of the file at `path` as 64 lowercase hexadecimal digits, read in chunks of
// at most kHashChunk bytes until a read returns no data. The file is closed on every way
// out. Open and read failures throw the file system's own error
// (std::filesystem::filesystem_error with the errno). Blocks its thread while it reads.
std::string fileHash(const std::filesystem::path& path);

// The fileHash of each of `paths` (relative to `folder`), in their order, computed on every
// core. The first failure is thrown once every hash under way has ended.
std::vector<std::string> fileHashes(const std::filesystem::path& folder,
                                    const std::vector<std::string>& paths);

}  // namespace brisvale
