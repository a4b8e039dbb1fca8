#include "platform/default_root.hpp"

#include <cstdlib>
#include <stdexcept>

namespace brisvale::platform {

std::filesystem::path homeFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    throw std::runtime_error("无法确定用户主目录。");
  }
  return home;
}

std::filesystem::path defaultInstallRoot() {
  return homeFolder() / "Library" / "Application Support" / "Brisvale" / "Client";
}

}  // namespace brisvale::platform
