// How a child process is made to end with the one that started it. Used by process_posix.cpp
// alone, between fork and exec.
#pragma once

#include <sys/types.h>

namespace brisvale::platform {

// Called in a freshly forked child, where only async-signal-safe calls may be made: asks the
// system to kill this process as soon as the thread that forked it ends, which it does when
// its whole process dies. `parent` is the forking process's id; when that process has already
// died the child ends at once. Returns false, errno set, when the request itself fails.
bool dieWithParent(pid_t parent);

}  // namespace brisvale::platform
