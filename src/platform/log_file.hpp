// The support log's file: where it lies for this account, and the one way lines are added
// to it, safe for several processes appending at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace brisvale::platform {

// The log file in this account's state folder: launcher.log in a "Brisvale" folder there
// (log_file_linux.cpp, log_file_mac.cpp). Choosing it creates nothing; the folder is made
// by the first line appended. Throws when the account has no home folder.
std::filesystem::path defaultLogFile();

// The calling process's id, which tells apart the lines of processes writing at once.
std::int64_t currentProcessId();

// Appends `line` to `file` in one write to a descriptor opened for appending, so that lines
// of processes writing at once never mix, creating the file (mode 0600) and its folder
// (0700) when missing. The file is kept at most `limit` bytes: a line that would take it
// past that first renames it to "NAME.1", replacing an older one, so the file and its
// predecessor hold at most twice `limit` between them. The size test, the rotation and the
// write hold an advisory lock on the file, and a writer that finds the file rotated under it
// while it waited opens the new one. Returns whether the line was written; never throws, as
// a log must never fail the work it records.
bool appendLogLine(const std::filesystem::path& file, std::string_view line,
                   std::int64_t limit) noexcept;

}  // namespace brisvale::platform
