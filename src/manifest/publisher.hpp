#pragma once

#include <string>
#include <vector>

namespace brisvale {

// The system the game's builds are made for and the form its builds take: facts of the
// system, fixed when the programs are built, as the publisher is (settings/built_in.hpp).
// The defaults are those of the home platform, macOS on Apple silicon; every program is
// built with them unless its build settings say otherwise, and every test relies on them.
struct TargetPlatform {
  // A release's "platform": a manifest naming another is refused.
  std::string name = "macos-arm64";
  // Where the publisher's host serves the current manifest.
  std::string manifestPath = "/releases/preview/macos-arm64.json";
  // The window's line saying which systems the game runs on.
  std::string windowLine = "Apple 芯片 · macOS 14 及以上";
  // A release's "entry": the game's bundle folder, one name, in each version folder.
  std::string bundle = "NewGame.app";
  // The game's program in the bundle, relative to it.
  std::string program = "Contents/MacOS/NewGame";
};

// Who the launcher trusts and where it looks. Fixed when the program is built (see
// settings/built_in.hpp); tests make their own.
struct Publisher {
  std::string host;              // the web host of manifests and packages
  std::string releasePublicKey;  // PEM of the P-256 key that signs release manifests
  std::string websiteURL;        // the publisher's website, an HTTPS URL of `host`
  // PEM of the P-256 key that seals game bundles; a separate key from the release key, so
  // a build server that seals bundles cannot also publish manifests.
  std::string codeSigningPublicKey;
  // What the publisher's releases are for.
  TargetPlatform platform;
  // PEMs of the offline P-256 keys (one or two) that certify release-signing keys, so that
  // a leaked or lost release key can be replaced without a new launcher. None: a manifest's
  // certificate is ignored and every manifest is verified with `releasePublicKey`.
  std::vector<std::string> rootPublicKeys;
};

}  // namespace brisvale
