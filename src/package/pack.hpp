#pragma once

#include <filesystem>

namespace brisvale {

// Packs the bundle folder into a new zip archive at `archive` whose top level is the bundle
// folder itself: one entry per folder (with a trailing "/") and per regular file, in the
// byte order of their paths, with Unix modes (and so the executable bit) kept. Refuses a
// bundle holding a symbolic link or another file type. The archive appears whole or not at
// all, and an existing file is never replaced.
void pack(const std::filesystem::path& bundle, const std::filesystem::path& archive);

}  // namespace brisvale
