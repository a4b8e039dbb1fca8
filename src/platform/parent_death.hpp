// How a child process is made to end with the one that started it. Used by process_posix.cpp
// alone, between fork and exec.
#pragma once

#include <sys/types.h>

namespace brisvale::platform {

// Called in a freshly forked child, where only async-signal-safe calls may be made: makes
// sure this process is killed (SIGKILL) as soon as the process that forked it dies, in any
// way. Linux asks the kernel for that (the thread that forked it ending); macOS starts a
// watcher process that does it. `parent` is the forking process's id; when that process has
// already died the child ends at once. Returns false, errno set, when the request itself
// fails.
bool dieWithParent(pid_t parent);

}  // namespace brisvale::platform
