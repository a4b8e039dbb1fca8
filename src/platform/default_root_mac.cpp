#include "platform/default_root.hpp"

#include <cstdlib>
#include <stdexcept>

namespace brisvale::platform {

std::filesystem::path defaultInstallRoot() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    throw std::runtime_error("无法确定用户主目录。");
  }
  return std::filesystem::path(home) / "Library" / "Application Support" / "Brisvale" / "Client";
}

}  // namespace brisvale::platform
