// Zip archives built entry by entry with libzip, so a test can hold any name, mode, folder
// or symbolic link, including ones no well-behaved packer writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace brisvale::testing {

struct ZipEntry {
  enum class Kind { file, folder, symlink };
  std::string name;  // written byte for byte; a folder's trailing "/" is the caller's
  Kind kind = Kind::file;
  std::string content;  // a file's bytes, or a link's target
  mode_t mode = 0644;   // permission bits; the type bits follow from `kind`
};

ZipEntry zipFile(std::string name, std::string content = {}, mode_t mode = 0644);
ZipEntry zipFolder(std::string name, mode_t mode = 0755);
ZipEntry zipSymlink(std::string name, std::string target);

// Writes `entries` in order, stored uncompressed, each with Unix external attributes
// (type and mode in the high 16 bits). Replaces an existing file.
void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// `count` empty files with distinct names ("NewGame.app/Contents/Resources/d123/f004567",
// ...), the shape of a large game build's listing. Fast enough for 200,000 entries.
void writeZipOfManyFiles(const std::filesystem::path& path, std::size_t count);

}  // namespace brisvale::testing
