// A regular file read and written at chosen offsets, by several threads at once if need be:
// a package put together from pieces that arrive out of order, and the files those pieces
// are read from.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace brisvale::platform {

class PositionalFile {
 public:
  // Opens an existing file for reading. Neither a symbolic link as the last component nor
  // anything but a regular file is opened (a named pipe would block a reader for ever).
  // Failures throw std::filesystem::filesystem_error with the errno.
  static PositionalFile forReading(const std::filesystem::path& path);
  // Opens the regular file for reading and writing, creating it with `mode` if it is
  // missing; a symbolic link or another file type is refused as above.
  static PositionalFile forWriting(const std::filesystem::path& path, mode_t mode = 0600);

  PositionalFile(PositionalFile&& other) noexcept;
  PositionalFile& operator=(PositionalFile&& other) noexcept;
  PositionalFile(const PositionalFile&) = delete;
  PositionalFile& operator=(const PositionalFile&) = delete;
  // Closes the file; a close error is ignored, as callers check what they wrote by reading
  // it back or hashing it.
  ~PositionalFile();

  const std::filesystem::path& path() const { return path_; }
  std::int64_t size() const;

  // Reads at most buffer.size() bytes at `offset` and returns how many: fewer only where
  // the file ends. Safe to call from several threads at once.
  std::size_t readAt(std::int64_t offset, std::span<char> buffer) const;
  // Writes all of `bytes` at `offset`, growing the file if need be. Safe to call from
  // several threads at once for places that do not overlap.
  void writeAt(std::int64_t offset, std::string_view bytes);
  // Cuts the file to `size` bytes or grows it with a hole; nothing when it has that size.
  void resize(std::int64_t size);

 private:
  PositionalFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace brisvale::platform
