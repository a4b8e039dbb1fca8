#include "platform/default_root.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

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

std::filesystem::path defaultInstallRoot() {
  // The XDG base-directory rules say a relative XDG_DATA_HOME is invalid and to be ignored.
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data = xdg;
  } else {
    data = homeFolder() / ".local" / "share";
  }
  return data / "Brisvale" / "Client";
}

}  // namespace brisvale::platform
