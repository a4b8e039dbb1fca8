#include <cstdio>
#include <exception>

#include "launcher/brisvale_launcher.hpp"

int main(int argc, char** argv) {
  try {
    brisvale::BrisvaleLauncher launcher(argc, argv);
    return launcher.exec();
  } catch (const std::exception& error) {
    // Only the window's own setup can fail here, before there is a window to say so in:
    // an account without a home folder, for instance.
    std::fprintf(stderr, "brisvale-launcher: %s\n", error.what());
    return 1;
  }
}
