// Sealing a game bundle: the publisher's half of the code seal that the launcher checks
// (seal/code_seal.hpp).
#pragma once

#include <filesystem>
#include <string_view>

namespace brisvale {

// Writes the bundle's seal, signed with the PEM private key, replacing any earlier one: a
// payload {"folders": [...], "files": [{"path", "sha256", "executable", "size"}, ...]}
// listing what bundleContents finds, both lists in the byte order of their paths. Throws
// std::runtime_error naming the path when the bundle holds a symbolic link, another file
// type or a name the launcher refuses, since such a bundle could never verify.
void seal(const std::filesystem::path& bundle, std::string_view codeSigningPrivateKeyPem);

}  // namespace brisvale
