#include "platform/launcher_socket.hpp"

#include <unistd.h>

#include <vector>

namespace brisvale::platform {

std::filesystem::path launcherSocketFolder() {
  // The account's own temporary folder (under /var/folders), which only it can enter.
  const std::size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0);
  if (size > 1) {
    std::vector<char> folder(size);
    if (::confstr(_CS_DARWIN_USER_TEMP_DIR, folder.data(), folder.size()) == size) {
      return folder.data();
    }
  }
  return "/tmp";
}

}  // namespace brisvale::platform
