// Packing a game bundle into the zip package the launcher downloads, and the one way the
// publisher's code opens a zip archive.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>

#include "chunks/chunk_index.hpp"

namespace brisvale {

// How pack deflates a member: raw deflate in one stream, zlib's best compression with its
// default memory level and strategy and the largest window. Fixed, so that the same content
// always makes the same bytes and a launcher can make them again from its installed file.
inline constexpr DeflateRecipe kPackDeflate{
    .level = 9, .memLevel = 8, .strategy = 0, .windowBits = 15};

// The extra field of the central directory in which pack records, for each member it
// deflated, the parameters it used: u8 layout version (1), u8 level, memLevel, strategy,
// window bits. Chosen among the identifiers no registered extension uses.
inline constexpr std::uint16_t kDeflateExtraField = 0x4256;
inline constexpr std::uint16_t kDeflateExtraSize = 5;

// Opens a zip archive with libzip's `flags` (ZIP_RDONLY, ZIP_CREATE | ZIP_EXCL, ...);
// failing that, throws std::runtime_error with libzip's own reason. The caller closes it.
zip_t* openZip(const std::filesystem::path& archive, int flags);

// Packs the bundle folder into a new zip archive at `archive` whose top level is the bundle
// folder itself: one entry per folder (with a trailing "/") and per regular file, in the
// byte order of their paths, with Unix modes (and so the executable bit) kept; files that
// deflate would not shrink by a tenth are stored, the others deflated by pack itself with
// kPackDeflate, recorded in each one's kDeflateExtraField. Every entry carries its own
// file's or folder's modification time, so that the archive depends on the bundle alone.
// Refuses a bundle holding a symbolic link or another file type. The archive appears whole
// or not at all, and an existing file is never replaced.
void pack(const std::filesystem::path& bundle, const std::filesystem::path& archive);

}  // namespace brisvale
