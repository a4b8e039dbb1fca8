#pragma once

#include <filesystem>

namespace brisvale::platform {

// The per-user install root of the launcher. Choosing it creates nothing on disk; the root
// and its parents are made when the first install begins.
std::filesystem::path defaultInstallRoot();

// This account's home folder; throws with a sentence for the player when there is none.
std::filesystem::path homeFolder();

}  // namespace brisvale::platform
