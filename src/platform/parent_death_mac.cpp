// The system has no parent-death signal. A watcher process does its work instead: made here,
// in the child before its program runs, it waits in a kqueue for the end of two processes
// (EVFILT_PROC with NOTE_EXIT, kqueue(2)): the launcher's and the child's. When the launcher
// ends first, in any way a SIGKILL included, the watcher kills the child (SIGKILL) and ends;
// when the child ends first, the watcher ends too. It is forked twice away, so that launchd
// and not the child is its parent: the tool never finds a child it did not make (a tool
// waiting for all its children would wait for ever), and launchd collects its exit status.
//
// What a kill -9 of the launcher leaves: the tool lives on for the moment the watcher takes
// to be woken, then is killed; processes the tool itself started are not, as on Linux, where
// the parent-death signal reaches the tool alone. On disk, the stage folder and the kept
// download stay, as on Linux, for the next install or rollback to remove under the update
// lock. Nothing is left running once the watcher has seen the tool end.
//
// Between fork and exec the child of a process with other threads may only make calls that
// take no lock; kqueue, kevent, fork, pipe, read, write, close, getrlimit, kill and _exit are
// each one system call here, and nothing below allocates.
#include "platform/parent_death.hpp"

#include <sys/event.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

namespace brisvale::platform {
namespace {

// The highest descriptor a watcher may have inherited, plus one: the open-files limit, or
// the system's own bound where there is none.
int descriptorBound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(OPEN_MAX)) {
    return OPEN_MAX;
  }
  return static_cast<int>(limit.rlim_cur);
}

// Hands errno to `child`, waiting on `ready`, which then fails its start with it.
[[noreturn]] void reportFailure(int ready, pid_t child) {
  int error = errno;
  // Four bytes into an empty pipe are written whole or not at all; without them the child
  // would take the watcher for set up, so it is killed instead.
  if (::write(ready, &error, sizeof error) != sizeof error) {
    ::kill(child, SIGKILL);
  }
  ::_exit(0);
}

// Watches for the end of `process`; false, errno set, when it cannot (ESRCH: it has ended).
bool watchEnd(int queue, pid_t process) {
  struct kevent change {};
  EV_SET(&change, static_cast<uintptr_t>(process), EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
  return ::kevent(queue, &change, 1, nullptr, 0, nullptr) == 0;
}

// The watcher: never returns. `ready` is the write end of the pipe the child waits on; it is
// closed once both watches are set and every inherited descriptor is closed, so that the
// watcher holds none of the tool's pipes and the launcher sees their ends when the tool's
// come. A failure to set up is written into it as an errno instead.
[[noreturn]] void watch(pid_t launcher, pid_t child, int ready) {
  const int queue = ::kqueue();
  if (queue < 0 || !watchEnd(queue, child)) {
    reportFailure(ready, child);
  }
  if (!watchEnd(queue, launcher)) {
    if (errno != ESRCH) {
      reportFailure(ready, child);
    }
    // The launcher has ended already: the child must not run its program.
    ::kill(child, SIGKILL);
    ::_exit(0);
  }
  for (int fd = 0, bound = descriptorBound(); fd < bound; ++fd) {
    if (fd != queue) {
      ::close(fd);
    }
  }
  for (;;) {
    struct kevent ended[2];
    int count = ::kevent(queue, nullptr, 0, ended, 2, nullptr);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      // The queue itself broke: the child is no longer watched. It still ends as every
      // tool does, and the launcher then reaps it as before.
      ::_exit(1);
    }
    bool childEnded = false;
    bool launcherEnded = false;
    for (int i = 0; i < count; ++i) {
      childEnded = childEnded || ended[i].ident == static_cast<uintptr_t>(child);
      launcherEnded = launcherEnded || ended[i].ident == static_cast<uintptr_t>(launcher);
    }
    // The child's end is checked first: once it has ended, its id may be another's soon.
    if (childEnded) {
      ::_exit(0);
    }
    if (launcherEnded) {
      ::kill(child, SIGKILL);
      ::_exit(0);
    }
  }
}

}  // namespace

bool dieWithParent(pid_t parent) {
  const pid_t child = ::getpid();
  int ends[2];
  if (::pipe(ends) != 0) {
    return false;
  }
  const pid_t between = ::fork();
  if (between < 0) {
    int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    errno = error;
    return false;
  }
  if (between == 0) {
    // The process in between ends at once, so that its child, the watcher, is launchd's.
    ::close(ends[0]);
    const pid_t watcher = ::fork();
    if (watcher == 0) {
      watch(parent, child, ends[1]);
    }
    if (watcher < 0) {
      reportFailure(ends[1], child);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  while (::waitpid(between, nullptr, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(ends[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(ends[0]);
  if (got != 0) {
    errno = got == sizeof error ? error : EIO;
    return false;
  }
  // A launcher that ended before the watch was set is no longer this child's parent; one
  // that ends from now on is seen by the watcher.
  if (::getppid() != parent) {
    ::_exit(127);
  }
  return true;
}

}  // namespace brisvale::platform
