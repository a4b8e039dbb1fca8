#include "store/updater.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "fetch/kept_file.hpp"
#include "manifest/fetch.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "platform/default_root.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "store/key_epoch.hpp"
#include "store/repair.hpp"
#include "store/rollout.hpp"
#include "store/transaction.hpp"

namespace brisvale {

namespace fs = std::filesystem;

Updater::Updater(const Publisher& publisher, platform::HttpSetup http, EventLog events)
    : Updater(platform::defaultInstallRoot(), publisher, std::move(http), std::move(events)) {}

Updater::Updater(fs::path root, const Publisher& publisher, platform::HttpSetup http,
                 EventLog events)
    : Updater(std::move(root), publisher, std::move(http), defaultInstallTools(publisher),
              std::move(events)) {}

Updater::Updater(fs::path root, Publisher publisher, platform::HttpSetup http, InstallTools tools,
                 EventLog events)
    : layout_(std::move(root), publisher.platform),
      publisher_(std::move(publisher)),
      http_(std::move(http)),
      tools_(std::move(tools)),
      events_(std::move(events)) {}

std::optional<Release> Updater::installed() const {
  return storedRelease(layout_.activeFile(), publisher_);
}

ActiveBuild Updater::activeBuild() const noexcept {
  return readActiveBuild(layout_, publisher_);
}

bool Updater::hasPrevious() const {
  std::error_code error;
  return fs::exists(fs::symlink_status(layout_.previousFile(), error));
}

std::optional<Release> Updater::previous() const {
  return storedRelease(layout_.previousFile(), publisher_);
}

fs::path Updater::appURL(const Release& release) const {
  return layout_.appBundle(release.build);
}

LatestRelease Updater::latest(std::stop_token stop) const {
  events_("check.start", {{"host", publisher_.host}});
  const std::stop_token candidateStop = stop;
  std::string document;
  try {
    document = fetchManifest(publisher_, http_, std::move(stop), events_);
  } catch (const std::exception& failure) {
    events_("check.manifest.failed", {{"error", failure.what()}});
    throw;
  }
  // The facts of the release, never the document itself.
  // The key epoch gate too: an older certificate, or none after a rotation, is refused.
  VerifiedManifest verified;
  try {
    verified = freshManifest(document, publisher_, layout_);
  } catch (const std::exception& failure) {
    events_("check.manifest.refused", {{"bytes", document.size()}, {"error", failure.what()}});
    throw;
  }
  events_("check.manifest",
          {{"bytes", document.size()},
           {"build", verified.release.build},
           {"version", verified.release.version},
           {"package", verified.release.available && verified.release.url.has_value()},
           {"package_bytes", verified.release.bytes.value_or(0)}});
  std::int64_t keyEpoch = verified.keyEpoch;
  LatestRelease offered{std::move(verified.release), std::move(document), {}};
  const std::optional<Release> current = activeBuild().release;
  if (current) {
    events_("check.installed", {{"build", current->build}, {"version", current->version}});
  }
  CandidateOffer candidate;
  if (offered.release.candidate) {
    candidate =
        offeredCandidate(layout_, publisher_, http_, offered.release, current, candidateStop);
    if (candidate.offered) {
      offered = std::move(*candidate.offered);
      keyEpoch = std::max(keyEpoch, candidate.keyEpoch);
      events_("check.candidate",
              {{"build", offered.release.build}, {"version", offered.release.version}});
    }
    offered.candidateNote = std::move(candidate.note);
    if (!offered.candidateNote.empty()) {
      events_("check.candidate.skipped", {{"reason", offered.candidateNote}});
    }
  }
  const Release& release = offered.release;
  // The publisher's signed withdrawal of the active build, and nothing else, lets a lower
  // build through.
  if (current && release.build < current->build && !isWithdrawn(release, current->build)) {
    // An install running the candidate that could not be read is told why, not that the
    // main build is lower.
    if (candidate.failure) {
      std::rethrow_exception(candidate.failure);
    }
    throw UpdateFailure(FailureKind::downgradeBlocked);
  }
  noteKeyEpoch(keyEpoch);
  // Nothing to install: a download an earlier install left cut off has no use. Here, on
  // the caller's worker, as removing a large file takes a while.
  if (!release.available || !release.url || (current && current->build == release.build) ||
      isWithdrawn(release, release.build)) {
    discardKeptDownload();
  }
  return offered;
}

// The writers live with their phases and helpers in store/transaction.cpp; they are handed
// the layout and the settings and nothing else of the updater.
void Updater::install(const std::string& manifest, const InstallProgress& progress,
                      const std::stop_token& stop) const {
  runInstall({layout_, publisher_, http_, tools_, events_}, manifest, progress, stop);
}

void Updater::discardKeptDownload() const noexcept {
  std::error_code error;
  // Nothing kept, nothing to lock: a root that is not there is not made by a check.
  if (fs::symlink_status(layout_.keptDownload(), error).type() == fs::file_type::not_found) {
    return;
  }
  try {
    platform::FileLock lock;
    if (platform::FileLock::tryLock(layout_.updateLock(), lock) ==
        platform::FileLock::Outcome::locked) {
      discardKept(layout_.keptDownload());
    }
  } catch (...) {
    // Left for the next install, which removes what it cannot use.
  }
}

RepairResult Updater::repair(const InstallProgress& progress, const std::stop_token& stop) const {
  return runRepair({layout_, publisher_, http_, tools_, events_}, progress, stop);
}

void Updater::noteKeyEpoch(std::int64_t epoch) const noexcept {
  // Nothing to raise, or no root: a check makes no root.
  std::error_code error;
  if (epoch <= acceptedKeyEpoch(layout_) || !fs::is_directory(layout_.root(), error)) {
    return;
  }
  try {
    platform::FileLock lock;
    if (platform::FileLock::tryLock(layout_.updateLock(), lock) ==
        platform::FileLock::Outcome::locked) {
      admitKeyEpoch(layout_, tools_, epoch);
    }
  } catch (...) {
    // The check's answer stands; the next install records the epoch under its lock.
  }
}

void Updater::rollback() const {
  runRollback({layout_, publisher_, http_, tools_, events_});
}

}  // namespace brisvale
