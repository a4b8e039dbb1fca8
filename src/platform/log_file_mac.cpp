#include "platform/log_file.hpp"

#include "platform/default_root.hpp"

namespace brisvale::platform {

std::filesystem::path defaultLogFile() {
  // Where Console.app and support staff look for an application's logs.
  return homeFolder() / "Library" / "Logs" / "Brisvale" / "launcher.log";
}

}  // namespace brisvale::platform
