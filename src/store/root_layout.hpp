// The install root's names, written once: every path the store reads or writes under its
// root, worked out from the root and the game's bundle layout alone. Nothing here touches the disk,
// so a path can be named before its root exists, and a test can say where the store puts a thing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "manifest/publisher.hpp"

namespace brisvale {

class RootLayout {
 public:
  // `platform` names the game's bundle and its program; the home platform's by default.
  explicit RootLayout(std::filesystem::path root, const TargetPlatform& platform = {})
      : root_(std::move(root)), bundle_(platform.bundle), program_(platform.program) {}

  const std::filesystem::path& root() const { return root_; }

  // The always empty file whose lock the writers of the root (install, rollback) hold.
  std::filesystem::path updateLock() const { return root_ / "update.lock"; }
  // The state file naming the active build.
  std::filesystem::path activeFile() const { return root_ / "active.json"; }
  // Where an "active.json" that could not be read or verified is set aside when an install
  // replaces it, for support to look at; a later one replaces it.
  std::filesystem::path damagedActiveFile() const { return root_ / "active.json.damaged"; }
  // The state file naming the build a rollback returns to.
  std::filesystem::path previousFile() const { return root_ / "previous.json"; }

  // The install's own random id, drawn once, that decides whether it is in a staged
  // rollout (store/rollout.hpp). No writer's clean-up removes it.
  std::filesystem::path installIdFile() const { return root_ / "install-id"; }

  // The highest key epoch accepted in a fresh manifest (store/key_epoch.hpp), in decimal. It
  // is state, not a leftover: clean-up never removes it.
  std::filesystem::path keyEpochFile() const { return root_ / "key-epoch"; }

  // The folder holding one version folder per installed build.
  std::filesystem::path versionsFolder() const { return root_ / "versions"; }
  // Build N's version folder, versions/build-N, with N in decimal as std::to_string writes
  // it.
  std::filesystem::path versionFolder(std::int64_t build) const;
  // Build N's game bundle, versions/build-N/NewGame.app on the home platform.
  std::filesystem::path appBundle(std::int64_t build) const {
    return bundleIn(versionFolder(build));
  }
  // The manifest build N was installed from, versions/build-N/release.json.
  std::filesystem::path releaseFile(std::int64_t build) const {
    return releaseFileIn(versionFolder(build));
  }
  // The build a name in the versions folder stands for, when it is exactly a name
  // versionFolder gives; nothing for any other name.
  static std::optional<std::int64_t> buildOfVersionFolder(const std::filesystem::path& name);
  // Where a version folder goes, in one rename, before its files are removed: versions/
  // ".removing-" and a UUID. A removal cut off half-way leaves only such a folder, never a
  // half build under a build's name, and any later writer finishes it.
  std::filesystem::path removalFolder(std::string_view uuid) const;
  // Whether an entry of the versions folder, by its path, is a version folder on its way out.
  static bool isRemovalFolder(const std::filesystem::path& path);

  // What a version folder holds: the bundle and its "release.json". A stage's content
  // folder holds the same before it is moved in as the version folder.
  std::filesystem::path bundleIn(const std::filesystem::path& versionFolder) const {
    return versionFolder / bundle_;
  }
  static std::filesystem::path releaseFileIn(const std::filesystem::path& versionFolder) {
    return versionFolder / "release.json";
  }
  // The game program inside a bundle, Contents/MacOS/NewGame on the home platform.
  std::filesystem::path gameProgramIn(const std::filesystem::path& bundle) const {
    return bundle / program_;
  }

  // The private stage folder of one install, ".stage-" and the install's UUID.
  std::filesystem::path stageFolder(std::string_view uuid) const;
  // Whether an entry of the root, by its path, is a stage folder some install made.
  static bool isStageFolder(const std::filesystem::path& path);
  // The folder a stage's package is unpacked into. The package itself stays in the kept
  // download's folder until the install that uses it has succeeded.
  static std::filesystem::path stagedContent(const std::filesystem::path& stage) {
    return stage / "content";
  }

  // The folder keeping the package's download, cut off or whole, for the next install of
  // the same package (see fetchPackage), until an install has used it or it is of no use.
  std::filesystem::path keptDownload() const { return root_ / ".partial"; }

 private:
  std::filesystem::path root_;
  std::filesystem::path bundle_;
  std::filesystem::path program_;
};

}  // namespace brisvale
