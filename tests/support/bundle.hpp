// Game bundles for tests: a small NewGame.app, sealed with the test code-signing key.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "manifest/release.hpp"

namespace brisvale::testing {

// Writes `folder`/NewGame.app with an executable Contents/MacOS/NewGame script, an
// Info.plist, a resource file, a nested and an empty folder, plus `extraFiles` (relative
// path -> content). Returns the bundle's path. Not sealed.
std::filesystem::path makeBundle(const std::filesystem::path& folder,
                                 const std::map<std::string, std::string>& extraFiles = {});

// makeBundle, then sealed with codeKeys().
std::filesystem::path makeSealedBundle(const std::filesystem::path& folder);

// A package as the publisher would offer it, for the test host.
struct TestPackage {
  std::string zip;           // the archive's bytes
  Release release;           // build, url, bytes, unpacked_bytes and sha256 of this archive
  std::string manifest;      // the release signed with releaseKeys()
  std::string path() const;  // the path part of release.url
};

// Packs the bundle folder `app` (sealed or not) as build `build`'s package, working in
// `work`.
TestPackage packageOf(const std::filesystem::path& app, std::int64_t build,
                      const std::filesystem::path& work);

// The zip archive `archive`, whatever it holds, as build `build`'s package.
TestPackage packageOfArchive(const std::filesystem::path& archive, std::int64_t build,
                             std::int64_t unpackedBytes);

// Makes the package's chunk index as the publisher does, names it in the release's "delta"
// member, signs the manifest again and returns the index's bytes.
std::string addChunkIndex(TestPackage& package, const std::filesystem::path& work);

}  // namespace brisvale::testing
