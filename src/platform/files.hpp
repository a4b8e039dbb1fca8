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

// Replaces `target` with a copy of the file `source`, as writeFileAtomically does: a web
// server serving `target` meanwhile serves the old file or the new one, never a part. The
// copy is streamed, so it suits files of any size.
void copyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& target);

// Creates `target` with `bytes` and the given mode, failing with EEXIST if anything stands
// there already. The file appears whole or not at all.
void writeNewFile(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// Renames `from` to `to` within one file system, failing with EEXIST if `to` exists.
void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// A new file with a unique hidden name beside a target, for content that must not appear
// at the target until it is complete. Unless it has been moved into place, the file is
// removed when the object goes, so a failure leaves nothing half-written behind.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& target, mode_t mode = 0666);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Never throws: removal is clean-up, and its failure must not replace the error that
  // is being thrown.
  ~TemporaryFile();

  const std::filesystem::path& path() const { return path_; }

  // Appends all of `bytes`. Safe to call from another thread than the one that made the
  // object, as long as calls do not overlap.
  void write(std::string_view bytes);

  // Closes the file and renames it to `target`, failing with EEXIST if `target` exists; the
  // file is then no longer this object's.
  void moveTo(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool owned_ = true;
};

}  // namespace brisvale::platform
