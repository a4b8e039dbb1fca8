#pragma once

#include <string>

namespace brisvale {

// Who the launcher trusts and where it looks. Fixed when the program is built (see
// settings/built_in.hpp); tests make their own.
struct Publisher {
  std::string host;              // the web host of manifests and packages
  std::string releasePublicKey;  // PEM of the P-256 key that signs release manifests
  std::string websiteURL;        // the publisher's website, an HTTPS URL of `host`
  // PEM of the P-256 key that seals game bundles; a separate key from the release key, so
  // a build server that seals bundles cannot also publish manifests.
  std::string codeSigningPublicKey;
};

}  // namespace brisvale
