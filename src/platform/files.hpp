// File-system primitives that every writer of the install root and the publisher's tool
// rely on. Failures are thrown as std::filesystem::filesystem_error carrying the errno, so
// callers can pass them up unchanged.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace brisvale::platform {

// Reads a whole regular file. A folder, a missing file or a read error throws.
std::string readFile(const std::filesystem::path& path);

// A file opened for reading from its start to its end, closed when the object goes, on
// every way out; a close error is ignored, since nothing was written.
class FileReader {
 public:
  // Opens `path`; failing that, throws std::filesystem::filesystem_error with the errno.
  explicit FileReader(const std::filesystem::path& path);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Reads the next bytes into `buffer`, at most its size, and returns how many; 0 only at
  // the end of the file. A read error (a folder, an I/O error) throws
  // std::filesystem::filesystem_error with the errno.
  std::size_t read(std::span<char> buffer);

 private:
  std::filesystem::path path_;
  int fd_;
};

// Replaces `target` so that a reader, a crash or a power loss sees either the old or the new
// content and never a mix: a temporary file in the same folder is written, flushed to disk
// and renamed over the target, then the folder itself is flushed.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// Creates `target` with `bytes` and the given mode, failing with EEXIST if anything stands
// there already. The file appears whole or not at all.
void writeNewFile(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// Renames `from` to `to` within one file system, failing with EEXIST if `to` exists.
void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brisvale::platform
