#include <cstdio>
#include <exception>

#include "launcher/brisvale_launcher.hpp"
#include "platform/game_start.hpp"
#include "settings/built_in.hpp"
#include "store/updater.hpp"

int main(int argc, char** argv) {
  try {
    // The launcher's object graph: the install store on this account's default root with
    // the settings the program was built with, and the system's way of starting the game.
    brisvale::BrisvaleLauncher launcher(
        argc, argv, brisvale::Updater(brisvale::builtInPublisher(), brisvale::builtInHttpSetup()),
        brisvale::platform::startApplication);
    return launcher.exec();
  } catch (const std::exception& error) {
    // Only the window's own setup can fail here, before there is a window to say so in:
    // an account without a home folder, for instance.
    std::fprintf(stderr, "brisvale-launcher: %s\n", error.what());
    return 1;
  }
}
