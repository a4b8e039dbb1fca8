// Signing test bundles for the bundle check of this platform's install tools
// (defaultInstallTools): on Linux that check is the project's code seal, on macOS it is
// codesign's, and the two cannot share a bundle, since both keep their signature in
// Contents/_CodeSignature/CodeResources. Tests of the seal itself use makeSealedBundle.
#pragma once

#include <filesystem>

namespace brisvale::testing {

// Signs the bundle so that the platform's bundle check accepts it once it is packed and
// unpacked: on Linux sealed with codeKeys(); on macOS given an ad-hoc signature by
// /usr/bin/codesign (see bundle_signing_mac.cpp for what that changes in the bundle).
void signBundle(const std::filesystem::path& app);

// makeBundle, then signBundle.
std::filesystem::path makeSignedBundle(const std::filesystem::path& folder);

// Throws unless the platform's bundle check accepts the bundle.
void checkBundleSignature(const std::filesystem::path& app);

}  // namespace brisvale::testing
