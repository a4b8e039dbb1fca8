#include "store/updater.hpp"

#include <string>
#include <utility>

#include "manifest/fetch.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "platform/default_root.hpp"
#include "platform/files.hpp"
#include "store/transaction.hpp"

namespace brisvale {

namespace fs = std::filesystem;

namespace {

// The release of a state file, or nothing when no entry exists there.
std::optional<Release> storedRelease(const fs::path& stateFile, const Publisher& publisher) {
  // Any entry counts as present, a dangling symbolic link included: reading it then fails
  // with the file system's own error rather than passing for "nothing there".
  std::error_code error;
  fs::file_status status = fs::symlink_status(stateFile, error);
  if (status.type() == fs::file_type::not_found) {
    return std::nullopt;
  }
  if (error) {
    throw fs::filesystem_error("cannot read file", stateFile, error);
  }
  return verifiedRelease(readStateFile(stateFile), publisher, false);
}

}  // namespace

Updater::Updater(const Publisher& publisher, platform::HttpSetup http)
    : Updater(platform::defaultInstallRoot(), publisher, std::move(http)) {}

Updater::Updater(fs::path root, const Publisher& publisher, platform::HttpSetup http)
    : Updater(std::move(root), publisher, std::move(http), defaultInstallTools(publisher)) {}

Updater::Updater(fs::path root, Publisher publisher, platform::HttpSetup http, InstallTools tools)
    : root_(std::move(root)),
      publisher_(std::move(publisher)),
      http_(std::move(http)),
      tools_(std::move(tools)) {}

std::optional<Release> Updater::installed() const {
  return storedRelease(activeURL(), publisher_);
}

bool Updater::hasPrevious() const {
  std::error_code error;
  return fs::exists(fs::symlink_status(previousURL(), error));
}

std::optional<Release> Updater::previous() const {
  return storedRelease(previousURL(), publisher_);
}

fs::path Updater::appURL(const Release& release) const {
  return root_ / "versions" / ("build-" + std::to_string(release.build)) /
         publisher_.platform.bundle;
}

LatestRelease Updater::latest(std::stop_token stop) const {
  std::string document = fetchManifest(publisher_, http_, std::move(stop));
  Release release = verifiedRelease(document, publisher_, true);
  if (std::optional<Release> current = installed(); current && release.build < current->build) {
    throw UpdateFailure(FailureKind::downgradeBlocked);
  }
  return LatestRelease{std::move(release), std::move(document)};
}

}  // namespace brisvale
