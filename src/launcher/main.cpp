#include "launcher/brisvale_launcher.hpp"

int main(int argc, char** argv) {
  brisvale::BrisvaleLauncher launcher(argc, argv);
  return launcher.exec();
}
