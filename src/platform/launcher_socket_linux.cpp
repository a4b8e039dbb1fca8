#include "platform/launcher_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace brisvale::platform {

std::filesystem::path launcherSocketFolder() {
  // XDG_RUNTIME_DIR only when it is a folder of this account's that no one else may enter,
  // as the base-directory rules require of it.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat status {};
  if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &status) == 0 &&
      S_ISDIR(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 077) == 0) {
    return runtime;
  }
  const char* temporary = std::getenv("TMPDIR");
  return temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
}

}  // namespace brisvale::platform
