#include "platform/log_file.hpp"

#include "platform/xdg_folder_linux.hpp"

namespace brisvale::platform {

std::filesystem::path defaultLogFile() {
  // State that outlives a run but is not worth a backup.
  return xdgFolder("XDG_STATE_HOME", ".local/state") / "Brisvale" / "launcher.log";
}

}  // namespace brisvale::platform
