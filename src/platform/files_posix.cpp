#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <vector>

namespace brisvale::platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

// Closes a descriptor on every way out; a close failure during unwinding cannot be
// reported, and the write paths below close explicitly to see it.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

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

void syncFolder(const fs::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    fail("cannot open folder", folder, errno);
  }
  if (::fsync(fd.get()) != 0) {
    fail("cannot flush folder", folder, errno);
  }
}

fs::path folderOf(const fs::path& target) {
  fs::path parent = target.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Creates a fresh, uniquely named file beside `target` and returns its path, with `fd`
// holding the descriptor open for writing.
fs::path createBeside(const fs::path& target, mode_t mode, Descriptor& fd) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kDigits - 2);
  for (int attempt = 0;; ++attempt) {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about the one-line form.
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp-";
    for (int i = 0; i < 12; ++i) {
      name += kDigits[pick(random)];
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
    if (::fsync(fd.get()) != 0) {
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

void writeFileAtomically(const fs::path& target, std::string_view bytes) {
  fs::path temporary = writeTemporary(target, bytes, 0666);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    fail("cannot replace file", target, error);
  }
  syncFolder(folderOf(target));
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
    if (::fsync(out.get()) != 0) {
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
  syncFolder(folderOf(target));
}

void writeNewFile(const fs::path& target, std::string_view bytes, mode_t mode) {
  fs::path temporary = writeTemporary(target, bytes, mode);
  try {
    moveNoReplace(temporary, target);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  syncFolder(folderOf(target));
}

TemporaryFile::TemporaryFile(const fs::path& target, mode_t mode) {
  Descriptor fd(-1);
  path_ = createBeside(target, mode, fd);
  fd_ = fd.release();
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (owned_) {
    ::unlink(path_.c_str());
  }
}

void TemporaryFile::write(std::string_view bytes) {
  writeAll(fd_, bytes, path_);
}

void TemporaryFile::moveTo(const fs::path& target) {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    fail("cannot close file", path_, errno);
  }
  moveNoReplace(path_, target);
  owned_ = false;
}

}  // namespace brisvale::platform
