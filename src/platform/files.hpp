// File-system primitives that every writer of the install root and the publisher's tool
// rely on. Failures are thrown as std::filesystem::filesystem_error carrying the errno, so
// callers can pass them up unchanged.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace brisvale::platform {

// Reads a whole regular file. A folder, a missing file or a read error throws.
std::string readFile(const std::filesystem::path& path);

// Reads at most `limit` bytes from the start of a file that must be a regular one: a file
// that others may have put in its place. It is opened without blocking, so a FIFO cannot
// stall the caller, and a link to a device cannot make it read without end. A folder fails
// with EISDIR, any other kind of file (a FIFO, a device) with EINVAL, both as
// std::filesystem::filesystem_error.
std::string readRegularFile(const std::filesystem::path& path, std::size_t limit);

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

// The failure of the last step of a write that put a new file in place: the file is at its
// target, whole, for every reader, but the flush of its folder failed, so a power loss may
// still bring back what stood there before. Every other failure of those writes leaves the
// target as it was.
class PlacedNotFlushed : public std::filesystem::filesystem_error {
 public:
  using std::filesystem::filesystem_error::filesystem_error;
};

// Replaces `target` so that a reader, a crash or a power loss sees either the old or the new
// content and never a mix: a temporary file in the same folder is written, flushed to disk
// and renamed over the target, then the folder itself is flushed. A failure of that last
// flush throws PlacedNotFlushed.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// Replaces `target` with a copy of the file `source`, as writeFileAtomically does: a web
// server serving `target` meanwhile serves the old file or the new one, never a part. The
// copy is streamed, so it suits files of any size.
void copyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& target);

// Creates `target` with `bytes` and the given mode, failing with EEXIST if anything stands
// there already. The file appears whole or not at all; as with writeFileAtomically, a
// failed flush of the folder after it appeared throws PlacedNotFlushed.
void writeNewFile(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// Whether `path` is named as the temporary files that the writes above make beside
// `target` are: in the same folder, "." and the target's name, ".tmp-" and
// twelve letters or digits. What a killed writer leaves behind has such a name.
bool isTemporaryBeside(const std::filesystem::path& path, const std::filesystem::path& target);

// Fails with ELOOP, as an open that refuses links does, when a component of `path` below
// `base` is a symbolic link; `path` lies under `base`, which may itself be reached through
// links. The check ends at the first component that does not exist.
void refuseLinksBelow(const std::filesystem::path& base, const std::filesystem::path& path);

// Flushes one folder's entries to disk: files created, renamed or removed in it are then
// there after a power loss.
void flushFolder(const std::filesystem::path& folder);

// Flushes every regular file and every folder under `folder`, and `folder` itself, to disk
// and returns once all of it is there, so that the tree is whole after a power loss. The
// files are flushed on several threads at once: the disk then writes what they hold in one
// stream and the file system commits their metadata together. Symbolic links are neither
// followed nor flushed. The first failure throws std::filesystem::filesystem_error. Once a
// stop is requested on `stop`, no further file or folder is taken and flushTree throws
// platform::cancelled(): what was flushed by then is on disk, the rest may not be.
void flushTree(const std::filesystem::path& folder, const std::stop_token& stop = {});

// Renames `from` to `to` within one file system, failing with EEXIST if `to` exists.
void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps the entries `first` and `second`, both existing, within one file system in one
// step: every reader, and the disk after a crash, sees each name holding either its old
// entry or the other's, never neither.
void exchangeEntries(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace brisvale::platform
