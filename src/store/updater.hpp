// The install store on one install root. It holds nothing but its root and its settings:
// every answer comes from the disk at the moment it is asked.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "manifest/publisher.hpp"
#include "manifest/release.hpp"
#include "platform/http.hpp"
#include "store/install_tools.hpp"
#include "store/root_layout.hpp"

namespace brisvale {

// The publisher's current release with its manifest document exactly as received.
struct LatestRelease {
  Release release;
  std::string document;
};

class Updater {
 public:
  // An updater on the default install root of this account. Creates nothing on disk.
  // Without an HTTP setup, the system's CA store, ordinary name resolution and the standard
  // time-outs serve; the launcher passes builtInHttpSetup().
  explicit Updater(const Publisher& publisher, platform::HttpSetup http = {});
  Updater(std::filesystem::path root, const Publisher& publisher, platform::HttpSetup http = {});
  // With other install tools than this platform's, for tests of single steps.
  Updater(std::filesystem::path root, Publisher publisher, platform::HttpSetup http,
          InstallTools tools);

  const std::filesystem::path& root() const { return layout_.root(); }
  // The names of every path under the root.
  const RootLayout& layout() const { return layout_; }
  const Publisher& publisher() const { return publisher_; }

  // The active build, or nothing when no "active.json" exists (a missing root included).
  // A read failure or a verification failure passes up unchanged. The stored manifest is
  // verified again on every call, with its expiry not enforced.
  std::optional<Release> installed() const;

  // Whether a rollback target exists: any entry at "previous.json", whatever it holds. One
  // that cannot even be looked at does not count.
  bool hasPrevious() const;

  // The build a rollback returns to, or nothing when no "previous.json" exists. Read and
  // verified as `installed` reads "active.json".
  std::optional<Release> previous() const;

  // Where build N's game bundle lies: root/versions/build-N/NewGame.app, whether or not it
  // exists.
  std::filesystem::path appURL(const Release& release) const;

  // Asks the publisher for its current release: fetches the manifest (fetchManifest),
  // verifies it with its expiry enforced and the key epoch gate (freshManifest) and
  // refuses, with downgradeBlocked, a build lower than the installed one. An equal or
  // higher build is returned; what it means is the caller's decision. A failure of
  // `installed` fails the fetch with it. Writes nothing but, when the release leaves nothing
  // to install (no package, or the installed build), the removal of a kept download
  // (discardKeptDownload), and a higher key epoch (noteKeyEpoch), and takes no lock but for
  // those. Blocks while the request runs; call it off the user-interface thread. A stop
  // requested on `stop` abandons the request with platform::cancelled().
  LatestRelease latest(std::stop_token stop = {}) const;

  // Receives a progress text and a fraction from 0 to 1. Called only on the thread that
  // called install, one report at a time, the download's reports included (its writer
  // thread never reports): a user interface must be handed the values by the callback.
  using InstallProgress = std::function<void(const std::string& text, double fraction)>;

  // Makes the release of `manifest` (the document exactly as fetched) the active build:
  // re-activates its version folder when one is present, or downloads the package into a
  // private stage, checks its size, hash, listing, unpacked content and code signature,
  // moves it into its version folder in one rename and switches "previous.json" and
  // "active.json". Runs under the update lock; every check comes before the first visible
  // change, so a failure leaves the active build as it was. The version folder is on disk,
  // whole, before "active.json" names it; once "active.json" is replaced, the install has
  // succeeded. A release that is active already (same build, same package) changes no state
  // file. Under the lock it first removes what killed writers left in the root, and after
  // a success the version folders that no state file names. Blocks; call it off the
  // user-interface thread. Its phases are runInstall's (store/transaction.hpp).
  //
  // A stop requested on `stop` ends the install soon with platform::cancelled(): the
  // download and the unpacking at once, the code signature check and the flush between one
  // file and the next, any other step when it is done. The stage goes, the lock is released
  // and the active build stays as it was. Once the state switch has begun, the install runs
  // to its end and reports it.
  void install(const std::string& manifest, const InstallProgress& progress,
               const std::stop_token& stop = {}) const;

  // Removes the kept download of a cut-off install, for an update check that finds nothing
  // to install (the offer withdrawn or without a package, or the installed build the
  // offered one): it would only hold the player's disk space. Done only when the update lock is
  // free at once, since a writer at work may be using it; clean-up, so it never fails.
  void discardKeptDownload() const noexcept;

  // Makes the build of "previous.json" active again, under the update lock, after removing
  // what killed writers left in the root (a version folder whose removal was cut off
  // included). Never creates the root and removes no version folder a state file can name. Runs as
  // runRollback (store/transaction.hpp).
  void rollback() const;

 private:
  // Raises the root's key epoch (store/key_epoch.hpp) to that of a manifest a check has
  // accepted, so that a rotation counts at once, also when it brings nothing to install.
  // Only when the root exists and the update lock is free at once; never a reason for the
  // check to fail, since the install records it under its lock all the same.
  void noteKeyEpoch(std::int64_t epoch) const noexcept;

  RootLayout layout_;
  Publisher publisher_;
  platform::HttpSetup http_;
  InstallTools tools_;
};

}  // namespace brisvale
