// The XDG base-directory lookup the Linux paths share.
#pragma once

#include <filesystem>

namespace brisvale::platform {

// The folder the variable `xdg` names, or `underHome` below the home folder when it is unset
// or relative: the base-directory rules say a relative value is invalid and to be ignored.
std::filesystem::path xdgFolder(const char* xdg, const std::filesystem::path& underHome);

}  // namespace brisvale::platform
