#include "platform/default_root.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/xdg_folder_linux.hpp"

namespace brisvale::platform {

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return home;
  }
  // Without HOME, fall back to the account database, as the shell would.
  if (const passwd* entry = ::getpwuid(::getuid());
      entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
    return entry->pw_dir;
  }
  throw std::runtime_error("无法确定用户主目录。");
}

std::filesystem::path xdgFolder(const char* xdg, const std::filesystem::path& underHome) {
  if (const char* value = std::getenv(xdg); value != nullptr && value[0] == '/') {
    return value;
  }
  return homeFolder() / underHome;
}

std::filesystem::path defaultInstallRoot() {
  return xdgFolder("XDG_DATA_HOME", ".local/share") / "Brisvale" / "Client";
}

}  // namespace brisvale::platform
