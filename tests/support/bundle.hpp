// Game bundles for tests: a small NewGame.app, sealed with the test code-signing key.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace brisvale::testing {

// Writes `folder`/NewGame.app with an executable Contents/MacOS/NewGame script, an
// Info.plist, a resource file, a nested and an empty folder, plus `extraFiles` (relative
// path -> content). Returns the bundle's path. Not sealed.
std::filesystem::path makeBundle(const std::filesystem::path& folder,
                                 const std::map<std::string, std::string>& extraFiles = {});

// makeBundle, then sealed with codeKeys().
std::filesystem::path makeSealedBundle(const std::filesystem::path& folder);

}  // namespace brisvale::testing
