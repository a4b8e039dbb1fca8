// Starting other programs: the one place that spawns and waits for a child process, and on
// it the runner for external tools and the game start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace brisvale::platform {

// How a child starts besides its program and arguments. By default it shares the caller's
// standard streams, session and signal state, and outlives the caller.
struct SpawnOptions {
  // Descriptors that become the child's standard input, standard output and standard error;
  // -1 keeps the caller's. They may be the same descriptor.
  int input = -1;
  int output = -1;
  int error = -1;
  // A session of its own, so that the caller's terminal or process group ending does not
  // take the child with it.
  bool ownSession = false;
  // No signal blocked and SIGPIPE at its default, whatever the calling thread blocks or the
  // process ignores.
  bool defaultSignals = false;
  // Killed (SIGKILL) when the thread that started it ends, which it does when the caller's
  // process dies in any way, a SIGKILL included. The starting thread must outlive the child
  // for as long as the child may run, as one that waits for it does. (Linux ties the child
  // to that thread; macOS, which has no parent-death signal, to the caller's process, by a
  // watcher process: see parent_death_mac.cpp.)
  bool diesWithCaller = false;
  // A descriptor of the caller's that the program keeps open (and with it any lock on it);
  // -1 for none. Every other descriptor of the caller's is closed at the exec.
  int inherited = -1;
};

// A child process running `program` with `arguments` following the program name, no shell
// in between, with the caller's environment and working directory. The constructor returns
// once the program has replaced the child: a program that cannot be started (missing, not
// executable, not a program) throws std::system_error carrying the errno, its text naming
// `program`. No handler of the caller's runs in the child; signals the caller ignores stay
// ignored unless `defaultSignals` says otherwise. Safe to call on several threads at once.
//
// Whoever holds the object waits for the child: a child not waited for by `wait` is waited
// for by the destructor, which blocks until it has ended, so that none is left a zombie.
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const SpawnOptions& options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Never throws: a failed wait leaves nothing that could be done about it.
  ~ChildProcess();

  // Blocks until the child has ended and returns its exit status, or -1 when a signal ended
  // it. Called at most once. A failed wait throws std::system_error.
  int wait();

  // The child's process id until it has been waited for.
  pid_t id() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Starts the executable at `tool` with `arguments` following the program name, with no
// shell in between. Environment and working directory are the caller's. The tool never
// reads from the user: its standard input is empty (/dev/null), so a tool that would ask a
// question on a terminal reads end of file instead and goes its own way. It starts with no
// signal blocked and SIGPIPE at its default, and dies with the caller's process, so that a
// launcher killed in the middle of its work leaves no tool behind. One pipe is both its
// standard output and its standard error; it is read to end of file, each piece handed to
// `consume` as it arrives (the two streams interleaved as written), and only then is the
// tool waited for. Returns its exit status, or -1 when a signal ended it. A tool that cannot
// be started (missing, not executable, not a program) throws std::system_error carrying the
// errno.
//
// A stop requested on `stop` kills the tool (SIGKILL) at once, from whichever thread asks;
// the pipe is then read no further, even where a process the tool started still holds it,
// the tool is reaped, and runTool throws platform::cancelled() however the tool ended. With
// the stop requested before the call, no tool is started.
//
// Blocks the calling thread until the tool has exited. If `consume` throws, the pipe is
// closed and the tool reaped before the exception passes on. Calls on several threads may
// run at once; no tool inherits another's pipe.
int runTool(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
            const std::function<void(std::string_view)>& consume, const std::stop_token& stop = {});

}  // namespace brisvale::platform
