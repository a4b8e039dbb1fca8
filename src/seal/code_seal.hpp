// The code seal of a game bundle: Contents/_CodeSignature/CodeResources holds a signed
// envelope (the same form as a release manifest) whose payload lists every folder and
// regular file of the bundle with its SHA-256, executable bit and size. A bundle verifies only if
// it holds exactly what its seal lists, and the seal is signed by the code-signing key.
// Sealing is the publisher's (tools/publish/seal.hpp); it lists what bundleContents finds.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "seal/seal_listing.hpp"

namespace brisvale {

inline constexpr char kSealPath[] = "Contents/_CodeSignature/CodeResources";

// What a bundle holds besides its seal, by "/"-separated relative path in the byte order of
// the paths: its folders (but the seal's own folder) and its regular files with their
// executable bits.
struct BundleContents {
  std::vector<std::string> folders;
  std::map<std::string, bool> files;  // path -> executable
  // Set when the bundle holds what no seal may list (a symbolic link, another file type, a
  // name the launcher refuses): the reason, naming the first such path. The lists are then
  // incomplete.
  std::optional<std::string> refused;
};

// Walks `bundle` without following links. A failure to read it throws the file system's
// error.
BundleContents bundleContents(const std::filesystem::path& bundle);

// What the seal of `bundle` lists, once its signature verifies with `codeSigningPublicKeyPem`;
// the bundle itself is not looked at. A seal that cannot be read, verified or understood
// throws UpdateFailure checkFailed, as verifySeal does.
SealListing verifiedSealListing(const std::filesystem::path& bundle,
                                std::string_view codeSigningPublicKeyPem);

// Checks `bundle` against its seal and `codeSigningPublicKeyPem`. A failure throws
// UpdateFailure checkFailed with a short reason naming the offending path, the way a
// failed checking tool would report it. Files are hashed on all cores. Once a stop is
// requested on `stop`, no further file is hashed and the check throws platform::cancelled(),
// whatever else it found.
void verifySeal(const std::filesystem::path& bundle, std::string_view codeSigningPublicKeyPem,
                const std::stop_token& stop = {});

}  // namespace brisvale
