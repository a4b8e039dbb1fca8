// Zip archives built entry by entry with libzip, so a test can hold any name, mode, folder
// or symbolic link, including ones no well-behaved packer writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisvale::testing {

// One extra field of an entry, written to its local and its central header.
struct ZipExtraField {
  std::uint16_t id = 0;
  std::string data;
};

struct ZipEntry {
  enum class Kind { file, folder, symlink };
  std::string name;  // written byte for byte; a folder's trailing "/" is the caller's
  Kind kind = Kind::file;
  std::string content;  // a file's bytes, or a link's target
  mode_t mode = 0644;   // permission bits; the type bits follow from `kind`
  // The system the entry says made it, the high byte of "version made by" (3 Unix, 2 VMS,
  // 0 MS-DOS, ...), and its external attributes; by default the type and mode in the high
  // 16 bits.
  std::uint8_t system = 3;
  std::optional<std::uint32_t> attributes;
  std::vector<ZipExtraField> extraFields;
};

// An ASi Unix extra field (0x756e): a mode of its own for the entry (unzip takes it for an
// entry whose external attributes hold none), then `tail` after the fixed part. Its
// checksum is left zero; unzip does not read it for the mode.
ZipExtraField asiUnixField(mode_t mode, const std::string& tail = {});
// An Info-ZIP Unicode Path extra field (0x7075): `name` in place of the entry's header name
// `headerName`, which unzip lists and extracts under when the field's checksum of the header
// name matches.
ZipExtraField unicodePathField(const std::string& headerName, const std::string& name);

ZipEntry zipFile(std::string name, std::string content = {}, mode_t mode = 0644);
ZipEntry zipFolder(std::string name, mode_t mode = 0755);
ZipEntry zipSymlink(std::string name, std::string target);

// Writes `entries` in order, stored uncompressed, each with its system and external
// attributes (by default Unix, type and mode in the high 16 bits). Replaces an existing file.
void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// `count` empty files with distinct names ("NewGame.app/Contents/Resources/d123/f004567",
// ...), the shape of a large game build's listing. Fast enough for 200,000 entries.
void writeZipOfManyFiles(const std::filesystem::path& path, std::size_t count);

}  // namespace brisvale::testing
