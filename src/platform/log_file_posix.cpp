#include "platform/log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/descriptor.hpp"

namespace brisvale::platform {
namespace {

namespace fs = std::filesystem;

// A writer holds the lock only for one size test and one write, or a rename: far less than
// this. A holder that is stopped or stuck must not stop the work being logged, so a line
// that cannot get the lock in this time is dropped.
constexpr auto kLockPatience = std::chrono::milliseconds(500);
constexpr auto kLockRetry = std::chrono::milliseconds(2);

bool lockWithin(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR && errno != EWOULDBLOCK) {
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
  return true;
}

// Makes the log's folder private to the account, its parents as the system makes them.
void makeFolder(const fs::path& folder) {
  std::error_code ignored;
  fs::create_directories(folder.parent_path(), ignored);
  ::mkdir(folder.c_str(), 0700);  // EEXIST is the usual answer
}

bool writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::int64_t currentProcessId() {
  return ::getpid();
}

bool appendLogLine(const fs::path& file, std::string_view line, std::int64_t limit) noexcept try {
  if (line.empty() || static_cast<std::int64_t>(line.size()) > limit) {
    return false;
  }
  makeFolder(file.parent_path());
  const fs::path rotated = fs::path(file).concat(".1");
  // A few rounds: another writer may rotate the file between this one's open and its lock.
  for (int round = 0; round < 8; ++round) {
    // Never through a link, and never waiting on a FIFO put in the file's place.
    const Descriptor fd(::open(
        file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat opened {};
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        !lockWithin(fd.get())) {
      return false;
    }
    // The file this descriptor holds must still be the one under the name: a writer that
    // rotated it while this one waited for the lock has put a new one there.
    struct stat named {};
    if (::stat(file.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
      continue;
    }
    if (::fstat(fd.get(), &opened) != 0) {
      return false;
    }
    if (opened.st_size > 0 && opened.st_size + static_cast<std::int64_t>(line.size()) > limit) {
      // The older half goes; the new file is made by the next round.
      if (::rename(file.c_str(), rotated.c_str()) != 0) {
        return false;
      }
      continue;
    }
    return writeWhole(fd.get(), line);
  }
  return false;
} catch (...) {
  return false;  // a path that cannot even be formed: nothing written
}

}  // namespace brisvale::platform
