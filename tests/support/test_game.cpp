// A compiled stand-in for the test bundles' game script (`echo game "$@"`), where a bundle's
// program must be a Mach-O file to keep its code signature (bundle_signing_mac.cpp).
#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("game", stdout);
  for (int i = 1; i < argc; ++i) {
    std::printf(" %s", argv[i]);
  }
  std::fputs("\n", stdout);
  return 0;
}
