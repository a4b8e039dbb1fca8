// Pipes between the launcher and the programs it starts. Their ends must be close-on-exec
// before any other thread can start a program, or that program inherits an end and holds a
// pipe open past the end of the one it belongs to. Used by process_posix.cpp alone.
#pragma once

namespace brisvale::platform {

// Makes a pipe in `ends` (read end first) whose both ends are close-on-exec for every program
// started meanwhile, and non-blocking with `nonBlocking`. Returns false, errno set, when the
// system refuses; nothing is left open then.
bool makePipe(int (&ends)[2], bool nonBlocking = false);

// Held around each fork, so that no child is made while a pipe of makePipe exists without
// its close-on-exec flags, where the system cannot make a pipe with them at once.
class ForkGuard {
 public:
  ForkGuard();
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;
  // Unlocks on macOS; on Linux, where no lock is needed, the one definition is empty.
  ~ForkGuard();  // NOLINT(performance-trivially-destructible)
};

}  // namespace brisvale::platform
