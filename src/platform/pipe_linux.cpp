// pipe2 makes both ends close-on-exec at once, so no fork has to wait for it.
#include "platform/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace brisvale::platform {

bool makePipe(int (&ends)[2], bool nonBlocking) {
  return ::pipe2(ends, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) == 0;
}

ForkGuard::ForkGuard() = default;

ForkGuard::~ForkGuard() = default;

}  // namespace brisvale::platform
