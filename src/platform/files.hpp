// File-system primitives that every writer of the install root and the publisher's tool
// rely on. Failures are thrown as std::filesystem::filesystem_error carrying the errno, so
// callers can pass them up unchanged.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace brisvale::platform {

// Reads a whole regular file. A folder, a missing file or a read error throws.
std::string readFile(const std::filesystem::path& path);

// Replaces `target` so that a reader, a crash or a power loss sees either the old or the new
// content and never a mix: a temporary file in the same folder is written, flushed to disk
// and renamed over the target, then the folder itself is flushed.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// Creates `target` with `bytes` and the given mode, failing with EEXIST if anything stands
// there already. The file appears whole or not at all.
void writeNewFile(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// Renames `from` to `to` within one file system, failing with EEXIST if `to` exists.
void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brisvale::platform
