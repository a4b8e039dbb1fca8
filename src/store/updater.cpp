#include "store/updater.hpp"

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
#include "store/transaction.hpp"

namespace brisvale {

namespace fs = std::filesystem;

Updater::Updater(const Publisher& publisher, platform::HttpSetup http)
    : Updater(platform::defaultInstallRoot(), publisher, std::move(http)) {}

Updater::Updater(fs::path root, const Publisher& publisher, platform::HttpSetup http)
    : Updater(std::move(root), publisher, std::move(http), defaultInstallTools(publisher)) {}

Updater::Updater(fs::path root, Publisher publisher, platform::HttpSetup http, InstallTools tools)
    : layout_(std::move(root), publisher.platform),
      publisher_(std::move(publisher)),
      http_(std::move(http)),
      tools_(std::move(tools)) {}

std::optional<Release> Updater::installed() const {
  return storedRelease(layout_.activeFile(), publisher_);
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
  std::string document = fetchManifest(publisher_, http_, std::move(stop));
  VerifiedManifest verified = freshManifest(document, publisher_, layout_);
  Release release = std::move(verified.release);
  const std::optional<Release> current = installed();
  if (current && release.build < current->build) {
    throw UpdateFailure(FailureKind::downgradeBlocked);
  }
  noteKeyEpoch(verified.keyEpoch);
  // Nothing to install: a download an earlier install left cut off has no use. Here, on
  // the caller's worker, as removing a large file takes a while.
  if (!release.available || !release.url || (current && current->build == release.build)) {
    discardKeptDownload();
  }
  return LatestRelease{std::move(release), std::move(document)};
}

// The writers live with their phases and helpers in store/transaction.cpp; they are handed
// the layout and the settings and nothing else of the updater.
void Updater::install(const std::string& manifest, const InstallProgress& progress,
                      const std::stop_token& stop) const {
  runInstall({layout_, publisher_, http_, tools_}, manifest, progress, stop);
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
  runRollback({layout_, publisher_, http_, tools_});
}

}  // namespace brisvale
