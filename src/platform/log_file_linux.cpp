#include "platform/log_file.hpp"

#include <cstdlib>

#include "platform/default_root.hpp"

namespace brisvale::platform {

std::filesystem::path defaultLogFile() {
  // The XDG base-directory rules: state that outlives a run but is not worth a backup, in
  // XDG_STATE_HOME, which is ignored when relative.
  std::filesystem::path state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    state = xdg;
  } else {
    state = homeFolder() / ".local" / "state";
  }
  return state / "Brisvale" / "launcher.log";
}

}  // namespace brisvale::platform
