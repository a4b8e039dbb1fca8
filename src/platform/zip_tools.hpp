// Where the system keeps the two Info-ZIP tools whose listings the package checks read.
// A platform without them substitutes its own paths (or stand-ins printing the same two
// listings) here and nowhere else.
#pragma once

#include <filesystem>

namespace brisvale::platform {

struct ZipTools {
  // With "-Z" "-1" ARCHIVE: one entry name per line.
  std::filesystem::path unzip;
  // With "-l" ARCHIVE: a header, one line per entry beginning with its Unix permission
  // string ("l" first for a symbolic link), a trailer.
  std::filesystem::path zipinfo;
};

ZipTools systemZipTools();

}  // namespace brisvale::platform
