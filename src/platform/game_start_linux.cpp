#include "platform/game_start.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/game_folder.hpp"
#include "platform/process.hpp"

namespace brisvale::platform {
namespace {

[[noreturn]] void failWith(int error, const std::filesystem::path& path) {
  throw std::system_error(error, std::system_category(), path.string());
}

// The marker of the folder holding `bundle`, open and share-locked: the game inherits the
// descriptor and with it the lock, which tells the remover of unused version folders that a
// game runs from there (game_folder_linux.cpp). A remover holds the lock exclusively only
// while it renames the folder away; a start that waited for it finds its marker no longer at
// its path and fails, as the start of a folder that is gone does. A failure names `program`,
// whose start it prevents.
int lockedMarker(const std::filesystem::path& bundle, const std::filesystem::path& program) {
  const std::filesystem::path marker = gameMarkerIn(bundle.parent_path());
  const int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    failWith(errno, program);
  }
  struct stat opened {};
  struct stat there {};
  int error = 0;
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (error == 0 && ::fstat(fd, &opened) != 0) {
    error = errno;
  }
  if (error == 0 && ::lstat(marker.c_str(), &there) != 0) {
    error = errno;
  }
  if (error == 0 && (opened.st_dev != there.st_dev || opened.st_ino != there.st_ino)) {
    error = ENOENT;
  }
  if (error != 0) {
    ::close(fd);
    failWith(error, program);
  }
  return fd;
}

}  // namespace

void startApplication(const std::filesystem::path& bundle,
                      const std::vector<std::string>& arguments) {
  std::filesystem::path program = bundle / "Contents" / "MacOS" / bundle.stem();
  const int marker = lockedMarker(bundle, program);

  // The game stays our child until the launcher quits, and someone has to collect its exit
  // status or it lingers as a zombie: the thread that starts it waits for it. After the
  // launcher has quit, init collects it.
  std::promise<void> started;
  std::future<void> outcome = started.get_future();
  std::thread([program, arguments, marker, started = std::move(started)]() mutable {
    std::optional<ChildProcess> game;
    try {
      // A session of its own: closing the launcher's terminal or ending its process group
      // does not take the game with it. The marker's lock is the game's from here on: ours
      // is closed at once, so it lasts exactly as long as the game.
      game.emplace(program, arguments, SpawnOptions{.ownSession = true, .inherited = marker});
    } catch (...) {
      ::close(marker);
      started.set_exception(std::current_exception());
      return;
    }
    ::close(marker);
    started.set_value();
    // Leaving the scope waits for the game to end.
  }).detach();

  outcome.get();  // a failed start throws here, on the caller's thread
}

}  // namespace brisvale::platform
