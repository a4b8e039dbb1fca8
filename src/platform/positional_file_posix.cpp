#include "platform/positional_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace brisvale::platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::system_category()));
}

// O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the type check
// then refuses it. For a regular file the flag changes nothing.
int openRegular(const fs::path& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    fail("cannot open file", path, errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    fail("not a regular file", path, error);
  }
  return fd;
}

}  // namespace

PositionalFile PositionalFile::forReading(const fs::path& path) {
  return {path, openRegular(path, O_RDONLY, 0)};
}

PositionalFile PositionalFile::forWriting(const fs::path& path, mode_t mode) {
  return {path, openRegular(path, O_RDWR | O_CREAT, mode)};
}

PositionalFile::PositionalFile(PositionalFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

PositionalFile& PositionalFile::operator=(PositionalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PositionalFile::~PositionalFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::int64_t PositionalFile::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    fail("cannot read file", path_, errno);
  }
  return static_cast<std::int64_t>(info.st_size);
}

std::size_t PositionalFile::readAt(std::int64_t offset, std::span<char> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t got = ::pread(fd_, buffer.data() + done, buffer.size() - done,
                          static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot read file", path_, errno);
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

void PositionalFile::writeAt(std::int64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("cannot write file", path_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
}

void PositionalFile::resize(std::int64_t size) {
  // A file that has the size already is left alone. ext4 takes any cut to nothing, even of
  // an empty file, for a file being replaced and starts writing the whole file back when it
  // is closed: a fresh download would go to disk just before it is unpacked and removed,
  // the disk writing the package while it should be writing the build.
  if (size == this->size()) {
    return;
  }
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    fail("cannot resize file", path_, errno);
  }
}

}  // namespace brisvale::platform
