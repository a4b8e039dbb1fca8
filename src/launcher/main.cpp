#include <cstdio>
#include <cstring>
#include <exception>

#include "launcher/brisvale_launcher.hpp"
#include "log/event_log.hpp"
#include "platform/game_start.hpp"
#include "settings/built_in.hpp"
#include "store/updater.hpp"

namespace {

constexpr char kHelp[] =
    "Usage: brisvale-launcher [--help | --version]\n"
    "\n"
    "Opens the Brisvale launcher window. It installs the game, learns from the publisher\n"
    "whether another build is offered and installs it, can switch back to the build that was\n"
    "active before, and starts the game. The builds are kept in $XDG_DATA_HOME/Brisvale/Client\n"
    "(~/.local/share/Brisvale/Client when XDG_DATA_HOME is not set). brisvale-update does the\n"
    "same without a window. What both do is logged for support in\n"
    "$XDG_STATE_HOME/Brisvale/launcher.log (~/.local/state when XDG_STATE_HOME is not set;\n"
    "brisvale-update log prints the path).\n"
    "\n"
    "Options:\n"
    "  --help     Print this help message and exit\n"
    "  --version  Display program version information and exit\n";

// Prints a text asked for on the command line; a text that did not reach its reader fails.
int print(const char* text) {
  std::fputs(text, stdout);
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The two options answer on the terminal before there is a window, so they need no
  // display. Any other argument is ignored, as before.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      return print(kHelp);
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      return print("brisvale-launcher " BRISVALE_VERSION "\n");
    }
  }
  try {
    // The launcher's object graph: the install store on this account's default root with
    // the settings the program was built with and the support log in the account's state
    // folder, and the system's way of starting the game.
    brisvale::EventLog events = brisvale::supportLog("brisvale-launcher");
    events("run.start", {{"program_version", BRISVALE_VERSION}});
    brisvale::BrisvaleLauncher launcher(
        argc, argv,
        brisvale::Updater(brisvale::builtInPublisher(), brisvale::builtInHttpSetup(), events),
        brisvale::platform::startApplication);
    return launcher.exec();
  } catch (const std::exception& error) {
    // Only the window's own setup can fail here, before there is a window to say so in:
    // an account without a home folder, for instance.
    std::fprintf(stderr, "brisvale-launcher: %s\n", error.what());
    return 1;
  }
}
