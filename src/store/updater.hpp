// The install store on one install root. It holds nothing but its root and its settings:
// every answer comes from the disk at the moment it is asked.
#pragma once

#include <concepts>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "fetch/download.hpp"
#include "log/event_log.hpp"
#include "manifest/publisher.hpp"
#include "manifest/release.hpp"
#include "platform/http.hpp"
#include "store/install_tools.hpp"
#include "store/root_layout.hpp"

namespace brisvale {

// The release the publisher offers this install with its manifest document exactly as
// received: the main release, or the candidate of a staged rollout this install is in.
struct LatestRelease {
  Release release;
  std::string document;
  // Why the main release's candidate was not used (it could not be fetched, was not the
  // manifest named, was refused or not higher), in a sentence with its technical text, for
  // support; empty when it was used, not needed or there is none. Never the check's failure.
  std::string candidateNote;
};

// The active build as a writer judges it: nothing installed when no "active.json" exists;
// damaged when one exists but cannot be read or verified, which only an install of a fresh
// release mends, by setting the file aside.
struct ActiveBuild {
  std::optional<Release> release;
  bool damaged = false;
};

// What a repair found and did.
enum class RepairOutcome {
  intact,    // the active build's files hold what its seal says: nothing changed
  repaired,  // the build was installed again and has replaced the damaged folder
};

struct RepairResult {
  RepairOutcome outcome;
  Release release;  // the active build, the same before and after
};

class Updater {
 public:
  // An updater on the default install root of this account. Creates nothing on disk.
  // Without an HTTP setup, the system's CA store, ordinary name resolution and the standard
  // time-outs serve; the launcher passes builtInHttpSetup(). `events` records what the
  // updater does for support (log/event_log.hpp); without it nothing is recorded.
  explicit Updater(const Publisher& publisher, platform::HttpSetup http = {}, EventLog events = {});
  Updater(std::filesystem::path root, const Publisher& publisher, platform::HttpSetup http = {},
          EventLog events = {});
  // With other install tools than this platform's, for tests of single steps.
  Updater(std::filesystem::path root, Publisher publisher, platform::HttpSetup http,
          InstallTools tools, EventLog events = {});

  const std::filesystem::path& root() const { return layout_.root(); }
  // The names of every path under the root.
  const RootLayout& layout() const { return layout_; }
  const Publisher& publisher() const { return publisher_; }
  // Where the updater, and the front ends on it, record events.
  const EventLog& events() const { return events_; }

  // The active build, or nothing when no "active.json" exists (a missing root included).
  // A read failure or a verification failure passes up unchanged. The stored manifest is
  // verified again on every call, with its expiry not enforced.
  std::optional<Release> installed() const;

  // As `installed`, but a damaged "active.json" is told, not thrown. Never throws.
  ActiveBuild activeBuild() const noexcept;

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
  // refuses, with downgradeBlocked, a build lower than the installed one, unless the release
  // withdraws the installed build. An equal or higher build is returned; what it means is
  // the caller's decision. A damaged "active.json" (activeBuild) judges no build lower: the
  // offered release is the publisher's current signed one, and its install sets the file
  // aside. A main release naming a candidate offers it instead to an install in its rollout
  // or running it already (offeredCandidate; the candidate manifest passes the same gate);
  // an install running a build above the main one whose candidate cannot be used fails with
  // the reason it cannot, not as a downgrade. Writes nothing but the install id (for a
  // rollout), a higher key epoch (noteKeyEpoch) and, when the release leaves nothing to
  // install (no package, the installed build, a withdrawn one), the removal of a kept
  // download (discardKeptDownload), and takes no lock but for those. Blocks while the
  // request runs; call it off the user-interface thread. A stop requested on `stop`
  // abandons the request with platform::cancelled().
  LatestRelease latest(std::stop_token stop = {}) const;

  // Receives a progress text, a fraction from 0 to 1 and, while the package is fetched, the
  // bytes this install fetches (FetchedBytes: done and in all, every request counted; both 0
  // outside the fetch). Called only on the thread that called install, one report at a
  // time, the download's reports included (its writer thread never reports): a user
  // interface must be handed the values by the callback. Made from a callable taking the
  // three, or the text and the fraction alone.
  class InstallProgress {
   public:
    InstallProgress() = default;
    template <typename F>
    requires std::invocable<F&, const std::string&, double, const FetchedBytes&> InstallProgress(
        F report)  // NOLINT(google-explicit-constructor): a callback, like a lambda
        : report_(std::move(report)) {}
    template <typename F>
    requires(std::invocable<F&, const std::string&, double> &&
             !std::invocable<F&, const std::string&, double, const FetchedBytes&>)
        InstallProgress(F report)  // NOLINT(google-explicit-constructor)
        : report_([report = std::move(report)](const std::string& text, double fraction,
                                               const FetchedBytes&) mutable {
            report(text, fraction);
          }) {}

    void operator()(const std::string& text, double fraction,
                    const FetchedBytes& bytes = {}) const {
      if (report_) {
        report_(text, fraction, bytes);
      }
    }

   private:
    std::function<void(const std::string&, double, const FetchedBytes&)> report_;
  };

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

  // Checks the active build's files against its seal, its game program and its
  // "release.json"; when any fails or is missing, fetches the build's package again by the
  // manifest it was installed from (by chunks from the build's intact files where that
  // offers an index), checks it as an install does and swaps the fresh folder in for the
  // damaged one in one step; the damaged one is removed after. The state files stay as they
  // are. Runs under the update lock. Fails with nothingInstalled without an active build,
  // with gameRunning while a game runs from its folder and with repairPackageGone when the
  // server no longer has the package; a failure changes nothing. Blocks. See store/repair.hpp.
  RepairResult repair(const InstallProgress& progress, const std::stop_token& stop = {}) const;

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
  EventLog events_;
};

}  // namespace brisvale
