#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_target.hpp"

namespace brisvale::fuzz {

void require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
  }
}

}  // namespace brisvale::fuzz
