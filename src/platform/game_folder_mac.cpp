// On macOS the game is started by open(1) through Launch Services and becomes launchd's
// child (game_start_mac.cpp): the launcher has no way to hand it a descriptor, and a marker
// the launcher held itself would be released when the launcher quits, while the game plays
// on. So a running game is found by its program's path instead: proc_listpids lists the
// processes and proc_pidpath gives each one's executable path (libproc, <libproc.h>), and a
// process whose program lies inside the folder is a game running from it. No marker file is
// made or locked here. A game started by another launcher in the moment between the list and
// the remover's rename runs from the renamed folder: a window of a few system calls that
// only the Linux marker closes.
#include "platform/game_folder.hpp"

#include <libproc.h>
#include <sys/param.h>

#include <string>
#include <vector>

namespace brisvale::platform {
namespace {

bool programRunsFrom(const std::filesystem::path& folder) {
  const int bytes = ::proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (bytes <= 0) {
    return true;  // cannot tell: kept
  }
  // Room for processes started meanwhile.
  std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);
  const int listed =
      ::proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (listed <= 0) {
    return true;
  }
  // proc_pidpath gives the path with every link resolved (/private/var for /var).
  std::error_code error;
  const std::filesystem::path real = std::filesystem::weakly_canonical(folder, error);
  const std::string prefix = (error ? folder : real).string() + "/";
  pids.resize(static_cast<std::size_t>(listed) / sizeof(pid_t));
  for (const pid_t pid : pids) {
    char path[PROC_PIDPATHINFO_MAXSIZE];
    // A process that ended meanwhile, or one of another account, has no path to compare.
    if (pid > 0 && ::proc_pidpath(pid, path, sizeof path) > 0 &&
        std::string(path).starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool gameFolderInUse(const std::filesystem::path& folder, FileLock& /*hold*/) {
  return programRunsFrom(folder);
}

}  // namespace brisvale::platform
