#include "platform/zip_tools.hpp"

namespace brisvale::platform {

// macOS and Debian (package unzip) both install Info-ZIP here.
ZipTools systemZipTools() {
  return ZipTools{"/usr/bin/unzip", "/usr/bin/zipinfo"};
}

}  // namespace brisvale::platform
