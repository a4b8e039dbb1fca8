# shellcheck shell=bash
# On macOS, where scripts/install-deps installs the dependencies with Homebrew: the compiler
# and the places of the libraries for CMake's first configure of a build tree. Homebrew keeps
# OpenSSL, curl and ICU out of its common prefix (keg-only), so their own prefixes are named.
# The compiler is Homebrew's LLVM, whose libc++ (20 or later) has std::jthread and
# <stop_token> without -fexperimental-library; CXX set beforehand wins (an Xcode whose
# libc++ has them, for one). Sourced by scripts/test and the macOS workflow; does nothing
# elsewhere.
if [ "$(uname -s)" = Darwin ]; then
  llvm=$(brew --prefix llvm)
  export CXX=${CXX:-$llvm/bin/clang++}
  # Homebrew's LLVM links its own libc++, which the programs then find by their run path.
  if [ "$CXX" = "$llvm/bin/clang++" ]; then
    export LDFLAGS="${LDFLAGS:-} -L$llvm/lib/c++ -L$llvm/lib/unwind -lunwind -Wl,-rpath,$llvm/lib/c++"
  fi
  prefixes=()
  for formula in qt qcoro openssl@3 curl icu4c boost nlohmann-json cli11 libzip googletest \
    cpp-httplib; do
    prefixes+=("$(brew --prefix "$formula")")
  done
  CMAKE_PREFIX_PATH=$(
    IFS=:
    echo "${prefixes[*]}"
  )
  export CMAKE_PREFIX_PATH
  PKG_CONFIG_PATH="$(brew --prefix libzip)/lib/pkgconfig:${PKG_CONFIG_PATH:-}"
  export PKG_CONFIG_PATH
fi
