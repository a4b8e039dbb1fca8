#include "platform/parent_death.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace brisvale::platform {

bool dieWithParent(pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    return false;
  }
  // A parent that died before the request was made sends nothing: this child has been handed
  // to another process already.
  if (::getppid() != parent) {
    ::_exit(127);
  }
  return true;
}

}  // namespace brisvale::platform
