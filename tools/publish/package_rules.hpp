// What the launcher requires of a game bundle and of its package beyond the seal and the
// listing checks: one bundle named as its platform's (NewGame.app) whose program
// (Contents/MacOS/NewGame) is an executable file, the program the launcher starts. A bundle or
// package without it is refused only after a whole download and unpacking, so the publisher's tool
// refuses it before it is published. Refusals throw std::runtime_error with a sentence naming the
// path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "manifest/publisher.hpp"

namespace brisvale {

// The game program inside the bundle, as the archive names it: NewGame.app/Contents/MacOS/
// NewGame for the home platform.
std::string gameProgramEntry(const TargetPlatform& platform);

// The bundle folder `path` names (a trailing "/" allowed), refused unless it is a folder
// named as `platform`'s bundle. `verb` begins the refusal: "cannot seal", "cannot pack".
std::filesystem::path bundleFolder(const std::filesystem::path& path, const char* verb,
                                   const TargetPlatform& platform = {});

// Refuses a bundle folder whose program is missing, not a regular file or not executable
// by its owner (whom the launcher's unpacking makes the player).
void requireGameProgram(const std::filesystem::path& bundle, const TargetPlatform& platform = {});

// The launcher's listing checks of a package (validateZip), with a file that is no zip
// archive at all refused as such rather than with the listing tool's output. Returns the
// number of entries.
std::size_t checkedPackage(const std::filesystem::path& package);

// Refuses a package that holds no gameProgramEntry file with the owner's executable bit
// in its Unix mode, as the launcher's unpacking would restore it.
void requirePackagedGameProgram(const std::filesystem::path& package,
                                const TargetPlatform& platform = {});

}  // namespace brisvale
