// sync_file_range writes a file's data back without committing its metadata. The early
// write-back finds files as they are closed after writing (inotify) and only starts theirs
// (SYNC_FILE_RANGE_WRITE); writeBackAndWait waits for it as well.
#include "platform/write_back.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace brisvale::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kEvents =
    IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

int openFile(const fs::path& file) {
  return ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Only starts: waiting would hold up the watch, and a failure here shows in the flush.
void startWriteBack(const fs::path& file) {
  int fd = openFile(file);
  if (fd >= 0) {
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }
}

}  // namespace

void writeBackAndWait(const fs::path& file) {
  int fd = openFile(file);
  if (fd < 0) {
    throw fs::filesystem_error("cannot open for writing back", file,
                               std::error_code(errno, std::system_category()));
  }
  int written = ::sync_file_range(
      fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  int error = errno;
  ::close(fd);
  if (written != 0) {
    throw fs::filesystem_error("cannot write back", file,
                               std::error_code(error, std::system_category()));
  }
}

// Made and filled on the constructing thread, then used by its own thread alone.
struct EarlyWriteBack::Watch {
  Watch(int inotify, int wakeUp) : events(inotify), stop(wakeUp) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      // Should the wake-up fail, the thread would never end: the process then has bigger
      // trouble, and there is nothing better to do than to wait.
      (void)!::write(stop, &one, sizeof one);
      thread.join();
    }
    ::close(events);
    ::close(stop);
  }

  // Watches `folder` and everything made in it before the watch began. A folder the system
  // will not watch (too many watches) is left to the flush.
  void add(const fs::path& folder) {
    int watch = ::inotify_add_watch(events, folder.c_str(), kEvents);
    if (watch < 0 || !folders.emplace(watch, folder).second) {
      return;
    }
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
      fs::file_type type = entry->symlink_status(error).type();
      if (type == fs::file_type::directory) {
        add(entry->path());
      } else if (type == fs::file_type::regular) {
        startWriteBack(entry->path());
      }
    }
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd waits[2] = {{events, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (waits[1].revents != 0 || (waits[0].revents & (POLLERR | POLLNVAL)) != 0) {
        return;
      }
      ssize_t got = ::read(events, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        auto folder = folders.find(event->wd);
        if (folder == folders.end() || event->len == 0) {
          continue;  // a lost or ended watch, or an event of the folder itself
        }
        fs::path path = folder->second / event->name;
        if ((event->mask & IN_ISDIR) != 0) {
          if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            add(path);
          }
        } else if ((event->mask & IN_CLOSE_WRITE) != 0) {
          startWriteBack(path);
        }
      }
    }
  }

  const int events;
  const int stop;
  std::unordered_map<int, fs::path> folders;
  std::thread thread;
};

EarlyWriteBack::EarlyWriteBack(const fs::path& folder) {
  int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (events < 0) {
    return;
  }
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    ::close(events);
    return;
  }
  try {
    watch_ = std::make_unique<Watch>(events, stop);
  } catch (...) {
    ::close(events);
    ::close(stop);
    return;
  }
  try {
    watch_->add(folder);
    watch_->thread = std::thread([watch = watch_.get()] { watch->run(); });
  } catch (...) {
    watch_.reset();  // no head start, then
  }
}

EarlyWriteBack::~EarlyWriteBack() = default;

}  // namespace brisvale::platform
