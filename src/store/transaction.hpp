// The two writers of the install root behind Updater::install and Updater::rollback
// (runInstall and runRollback), the install's transaction phase by phase, and the update lock
// both hold. Internal to the store. They are handed the root's layout and the updater's
// settings (StoreSetup) and reach nothing else of the Updater.
//
// runInstall verifies the manifest, makes the root, takes the lock, clears what killed
// writers left behind and refuses a downgrade. Then either restorePresentBuild makes a
// version folder that is already there active again, or stageAndCheck downloads and checks
// the package in a private stage and commit moves it into its version folder and switches
// the state files. Every check that can fail comes before commit's first visible change, so
// a failure leaves the active build as it was. After a success, removeUnnamedBuilds removes
// the version folders that no state file names.
//
// The rename of "active.json" is the commit point: from it on, every reader sees the new
// build, so nothing after it takes the new build back or reports a failure. Everything that
// file names is therefore on disk before it: the version folder's files and folders, the
// folder's move and "versions" itself.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "fetch/download.hpp"
#include "fetch/package_fetch.hpp"
#include "log/event_log.hpp"
#include "manifest/publisher.hpp"
#include "manifest/release.hpp"
#include "platform/file_lock.hpp"
#include "platform/http.hpp"
#include "store/install_tools.hpp"
#include "store/root_layout.hpp"
#include "store/updater.hpp"

namespace brisvale {

// What the writers work with: the root's layout and the updater's settings, all owned by
// the Updater, which outlives every call.
struct StoreSetup {
  const RootLayout& layout;
  const Publisher& publisher;
  const platform::HttpSetup& http;
  const InstallTools& tools;
  // Where the writers record their steps; a copy shares the updater's log.
  EventLog events{};
};

// Updater::install and Updater::rollback, as documented there.
void runInstall(const StoreSetup& store, const std::string& manifest,
                const Updater::InstallProgress& progress, const std::stop_token& stop);
void runRollback(const StoreSetup& store);

// Takes the update lock of the root or fails with the launcher's message.
void lockRoot(const RootLayout& layout, platform::FileLock& lock);

// Removes what writers killed on the way left in the root: stage folders, the temporary
// files of state-file and install-id writes and version folders whose removal had begun.
// Called with the lock held, when no live writer can own any of them (but a check making the
// install id, which tries again). A failure to remove is ignored: it is clean-up,
// and the next writer tries again.
void removeLeftovers(const RootLayout& layout);

// Reads a state file ("active.json", "previous.json", a "release.json"): as a regular file,
// without blocking, and no further than one byte past the largest manifest, so that
// verifiedRelease refuses an oversized one with its own message.
std::string readStateFile(const std::filesystem::path& path);

// The release a state file names, verified with its expiry not enforced, or nothing when no
// entry exists there. A read or verification failure passes up unchanged.
std::optional<Release> storedRelease(const std::filesystem::path& stateFile,
                                     const Publisher& publisher);

// The active build of the root as `Updater::activeBuild` tells it. Never throws.
ActiveBuild readActiveBuild(const RootLayout& layout, const Publisher& publisher) noexcept;

// The private stage of one install, a fresh folder ".stage-UUID" in the root, removed with
// everything in it when the object goes, on every way out.
class Stage {
 public:
  explicit Stage(const RootLayout& layout);
  Stage(Stage&& other) noexcept;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  Stage& operator=(Stage&&) = delete;
  // Clean-up never replaces the error being thrown, so its own failure is dropped.
  ~Stage();

  // Removes the stage now, as the destructor would.
  void remove() noexcept;

  // The folder the package is unpacked into.
  std::filesystem::path content() const { return RootLayout::stagedContent(path_); }
  // The stage folder itself.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One install on one root, under the update lock its caller holds.
class InstallTransaction {
 public:
  // `manifest` is the document exactly as fetched, `release` what it verified as; both, and
  // what `store` refers to, must outlive the object.
  InstallTransaction(const StoreSetup& store, const std::string& manifest, const Release& release);

  // Fails with the launcher's message when the active build is higher than the release's,
  // unless the release withdraws the active build.
  void refuseDowngrade() const;

  // Fails with ELOOP when a symbolic link stands in place of "versions", the release's
  // version folder or its bundle: a link would take the build, or the program started,
  // out of the root and away from what was checked.
  void refuseLinks() const;

  // The restore path. Unless the release's version folder exists, returns false and does
  // nothing. Otherwise checks that its "release.json" names the same package and that its
  // bundle's code signature holds, makes sure it is on disk, switches the state files and
  // returns true. A stop requested on `stop` ends the signature check or the flush soon, with
  // platform::cancelled(), before the state files are touched.
  bool restorePresentBuild(const std::stop_token& stop) const;

  // Checks the free space, makes the stage and downloads the package into it, reporting
  // the download's progress; checks its size, hash and listing; unpacks it, checks the
  // bundle's code signature and game program, writes "release.json" beside the bundle and
  // flushes all of it to disk. Returns the stage, whose content is then ready to become the
  // version folder. A stop requested on `stop` ends whatever runs with platform::cancelled()
  // soon: the download at once, the unpacking at once (its unzip processes killed), the
  // code signature check and the flush between one file and the next, any other step when
  // it is done.
  Stage stageAndCheck(const Updater::InstallProgress& progress, const std::stop_token& stop) const;

  // Moves the checked content into its version folder, refusing one that has appeared
  // meanwhile, flushes the move, removes the stage and switches the state files. When a
  // step before the switch fails, the new version folder is taken back, so the active build
  // stays what it was.
  void commit(Stage& stage) const;

  // After a successful install: removes every version folder that neither "active.json"
  // nor "previous.json" names, never following a link, and no game runs from
  // (platform::gameFolderInUse); one a game runs from is left for a later writer. Each is first
  // renamed to a removal folder (RootLayout::removalFolder) and the rename flushed, so that a
  // removal cut off by a kill leaves no half build, and the next writer's removeLeftovers finishes
  // it. Should either state file not read and verify, nothing is removed, since it might name any
  // folder. Failures are ignored.
  void removeUnnamedBuilds() const;

 private:
  // Brings the release's package to the kept download (keptPackage), by fetchKeptPackage:
  // by chunks from the active build and the kept download where the release offers an
  // index, else, or on any fault of that way, by the whole download, continued where an
  // earlier install was cut off. Fails as Download does. Returns how the bytes came and
  // their SHA-256.
  FetchReport fetchInto(const FetchProgress& progress, const std::stop_token& stop) const;

  // "previous.json" from the current "active.json" (when there is one), then "active.json".
  // When "active.json" names the release's build and package already, nothing is written:
  // "previous.json" stays the build a rollback returns to. A damaged "active.json" names no
  // build a rollback could return to: it is set aside as "active.json.damaged" instead, and
  // "previous.json" stays as it is.
  void switchStateFiles() const;

  // Renames the damaged "active.json" to "active.json.damaged", replacing an older one, and
  // flushes the root.
  void setAsideDamagedActive() const;

  // The active build and the rollback's, read and verified as Updater reads them.
  std::optional<Release> active() const;
  std::optional<Release> previous() const;

  const StoreSetup store_;
  const std::string& manifest_;
  const Release& release_;
  const std::filesystem::path app_;  // the bundle in the version folder
};

}  // namespace brisvale
