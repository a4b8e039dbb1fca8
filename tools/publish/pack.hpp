// Packing a game bundle into the zip package the launcher downloads, and the one way the
// publisher's code opens a zip archive.
#pragma once

#include <zip.h>

#include <filesystem>

namespace brisvale {

// Opens a zip archive with libzip's `flags` (ZIP_RDONLY, ZIP_CREATE | ZIP_EXCL, ...);
// failing that, throws std::runtime_error with libzip's own reason. The caller closes it.
zip_t* openZip(const std::filesystem::path& archive, int flags);

// Packs the bundle folder into a new zip archive at `archive` whose top level is the bundle
// folder itself: one entry per folder (with a trailing "/") and per regular file, in the
// byte order of their paths, with Unix modes (and so the executable bit) kept; files that
// deflate would not shrink by a tenth are stored, the others deflated. Refuses a
// bundle holding a symbolic link or another file type. The archive appears whole or not at
// all, and an existing file is never replaced.
void pack(const std::filesystem::path& bundle, const std::filesystem::path& archive);

}  // namespace brisvale
