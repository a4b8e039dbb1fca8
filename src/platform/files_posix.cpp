#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "base/parallel.hpp"
#include "platform/cancellation.hpp"
#include "platform/descriptor.hpp"
#include "platform/full_flush.hpp"
#include "platform/write_back.hpp"

namespace brisvale::platform {
namespace {

namespace fs = std::filesystem;

template <typename Error = fs::filesystem_error>
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw Error(what, path, std::error_code(error, std::system_category()));
}

// The letters of a temporary file's random part.
constexpr std::string_view kTemporaryLetters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t kTemporaryRandom = 12;

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot write file", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

template <typename Error = fs::filesystem_error>
void syncFolder(const fs::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    fail<Error>("cannot open folder", folder, errno);
  }
  if (fullFlush(fd.get()) != 0) {
    fail<Error>("cannot flush folder", folder, errno);
  }
}

fs::path folderOf(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The last step of a write that has put `target` in place.
void flushPlaced(const fs::path& target) {
  syncFolder<PlacedNotFlushed>(folderOf(target));
}

// Opens a file or folder found in a tree, never following a link, and flushes it.
void flushEntry(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    fail("cannot open for flushing", path, errno);
  }
  if (fullFlush(fd.get()) != 0) {
    fail("cannot flush", path, errno);
  }
}

// Creates a fresh, uniquely named file beside `target` and returns its path, with `fd`
// holding the descriptor open for writing.
fs::path createBeside(const fs::path& target, mode_t mode, Descriptor& fd) {
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kTemporaryLetters.size() - 1);
  for (int attempt = 0;; ++attempt) {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about the one-line form.
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp-";
    for (std::size_t i = 0; i < kTemporaryRandom; ++i) {
      name += kTemporaryLetters[pick(random)];
    }
    fs::path temporary = folderOf(target) / name;
    int opened =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (opened < 0) {
      if (errno == EEXIST && attempt < 16) {
        continue;
      }
      fail("cannot create file", temporary, errno);
    }
    fd.reset(opened);
    return temporary;
  }
}

// Writes `bytes` to a fresh, uniquely named file beside `target` and flushes it to disk.
// Returns its path; on failure nothing is left behind.
fs::path writeTemporary(const fs::path& target, std::string_view bytes, mode_t mode) {
  Descriptor fd(-1);
  fs::path temporary = createBeside(target, mode, fd);
  try {
    writeAll(fd.get(), bytes, temporary);
    if (fullFlush(fd.get()) != 0) {
      fail("cannot flush file", temporary, errno);
    }
    if (::close(fd.release()) != 0) {
      fail("cannot close file", temporary, errno);
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  return temporary;
}

}  // namespace

FileReader::FileReader(const fs::path& path)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) {
    fail("cannot open file", path, errno);
  }
}

FileReader::~FileReader() {
  ::close(fd_);
}

std::size_t FileReader::read(std::span<char> buffer) {
  for (;;) {
    ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) {
      fail("cannot read file", path_, errno);
    }
  }
}

std::string readFile(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    fail("cannot open file", path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    fail("cannot read file", path, errno);
  }
  if (S_ISDIR(info.st_mode)) {
    fail("cannot read file", path, EISDIR);
  }
  std::string bytes;
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot read file", path, errno);
    }
    if (got == 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string readRegularFile(const fs::path& path, std::size_t limit) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    fail("cannot open file", path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    fail("cannot read file", path, errno);
  }
  if (S_ISDIR(info.st_mode)) {
    fail("cannot read file", path, EISDIR);
  }
  if (!S_ISREG(info.st_mode)) {
    fail("not a regular file", path, EINVAL);
  }
  std::string bytes(std::min(limit, static_cast<std::size_t>(info.st_size)), '\0');
  std::size_t filled = 0;
  for (;;) {
    // The file may have grown since fstat; it is never read beyond the limit.
    if (filled == bytes.size() && bytes.size() < limit) {
      bytes.resize(std::min(limit, bytes.size() + 65536));
    }
    if (filled == bytes.size()) {
      return bytes;
    }
    ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot read file", path, errno);
    }
    if (got == 0) {
      bytes.resize(filled);
      return bytes;
    }
    filled += static_cast<std::size_t>(got);
  }
}

void writeFileAtomically(const fs::path& target, std::string_view bytes) {
  fs::path temporary = writeTemporary(target, bytes, 0666);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    fail("cannot replace file", target, error);
  }
  flushPlaced(target);
}

void copyFileAtomically(const fs::path& source, const fs::path& target) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    fail("cannot open file", source, errno);
  }
  Descriptor out(-1);
  fs::path temporary = createBeside(target, 0644, out);
  try {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        fail("cannot read file", source, errno);
      }
      if (got == 0) {
        break;
      }
      writeAll(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)),
               temporary);
    }
    if (fullFlush(out.get()) != 0) {
      fail("cannot flush file", temporary, errno);
    }
    if (::close(out.release()) != 0) {
      fail("cannot close file", temporary, errno);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      fail("cannot replace file", target, errno);
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  flushPlaced(target);
}

void writeNewFile(const fs::path& target, std::string_view bytes, mode_t mode) {
  fs::path temporary = writeTemporary(target, bytes, mode);
  try {
    moveNoReplace(temporary, target);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  flushPlaced(target);
}

bool isTemporaryBeside(const fs::path& path, const fs::path& target) {
  const std::string name = path.filename().string();
  // Appended piece by piece, as in createBeside.
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += ".tmp-";
  return path.parent_path() == target.parent_path() &&
         name.size() == prefix.size() + kTemporaryRandom && name.starts_with(prefix) &&
         name.find_first_not_of(kTemporaryLetters, prefix.size()) == std::string::npos;
}

void refuseLinksBelow(const fs::path& base, const fs::path& path) {
  fs::path reached = base;
  for (const fs::path& component : path.lexically_relative(base)) {
    reached /= component;
    struct stat info {};
    if (::lstat(reached.c_str(), &info) != 0) {
      if (errno == ENOENT) {
        return;
      }
      fail("cannot read", reached, errno);
    }
    if (S_ISLNK(info.st_mode)) {
      fail("symbolic link refused", reached, ELOOP);
    }
  }
}

void flushFolder(const fs::path& folder) {
  syncFolder(folder);
}

void flushTree(const fs::path& folder, const std::stop_token& stop) {
  std::vector<fs::path> files;
  std::vector<fs::path> folders{folder};
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    fs::file_type type = entry.symlink_status().type();
    if (type == fs::file_type::regular) {
      files.push_back(entry.path());
    } else if (type == fs::file_type::directory) {
      folders.push_back(entry.path());
    }
  }
  // The data of every file first, then the flushes. A file flushed straight after its data
  // is written has the journal committed for it alone, and the sizes the next files' data
  // set start commit after commit; flushed once all data is there, the first flush commits
  // the metadata of every file and the others find nothing left to do. This is kept over
  // syncfs of the file system, which measured no faster side by side (bench/run flush) and
  // slower on a shared disk: syncfs waits for whatever else is waiting for the same disk (its worst
  // times came while other programs wrote), and it reports any file's write error as ours; this way
  // waits for the build alone, and each file's flush reports that file's own errors.
  //
  // The calling thread only waits, so that its own calls are the same on every run.
  const Parallel threads{.threads = std::clamp(std::thread::hardware_concurrency(), 2u, 16u),
                         .callerTakesPart = false,
                         .stop = stop};
  inParallel(
      files.size(), [&](std::size_t i) { writeBackAndWait(files[i]); }, threads);
  files.insert(files.end(), folders.begin(), folders.end());
  inParallel(
      files.size(), [&](std::size_t i) { flushEntry(files[i]); }, threads);
}

}  // namespace brisvale::platform
