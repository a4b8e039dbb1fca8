// The web root a publisher serves: releases/packages/NAME.zip and the manifest
// (releases/preview/macos-arm64.json for the home platform), laid out as the launcher
// fetches them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/publisher.hpp"
#include "manifest/release.hpp"

namespace brisvale {

// Where the manifest of `platform` is served under a web root.
std::filesystem::path manifestTarget(const std::filesystem::path& webRoot,
                                     const TargetPlatform& platform = {});

// The release a manifest document carries, read without proving its signature (the
// publisher's web root holds no key). Throws std::runtime_error for a payload that is not
// base64 and the JSON library's error for one that is not a release.
Release releaseOf(std::string_view document);

// The release of the manifest published under `webRoot` now, or nothing when there is none
// or it cannot be read (no launcher accepts it then, so it guards nothing).
std::optional<Release> publishedRelease(const std::filesystem::path& webRoot,
                                        const TargetPlatform& platform = {});

// The file a web server serves for the package address `url`, one that the launcher's
// rules accept: the last segment of its percent-decoded path. A server decodes the path of
// a request before it looks for the file, so a name taken from the text as written could
// never be found under that address.
std::string packageFileName(std::string_view url);

// Folders made for one publishing run. Those it made are removed again when the object goes
// unless kept, so a run that fails leaves no new empty folder behind.
class NewFolders {
 public:
  NewFolders() = default;
  NewFolders(const NewFolders&) = delete;
  NewFolders& operator=(const NewFolders&) = delete;
  // Never throws: a folder that cannot be removed, or is no longer empty, stays.
  ~NewFolders();

  // Makes `folder` and its missing parents, remembering which it made.
  void make(const std::filesystem::path& folder);

  // The run succeeded: the folders stay.
  void keep() { made_.clear(); }

 private:
  std::vector<std::filesystem::path> made_;  // children before their parents
};

}  // namespace brisvale
