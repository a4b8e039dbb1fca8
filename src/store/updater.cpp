#include "store/updater.hpp"

#include <string>

#include "manifest/fetch.hpp"
#include "manifest/verify.hpp"
#include "platform/default_root.hpp"
#include "platform/files.hpp"

namespace brisvale {

namespace fs = std::filesystem;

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
  // Any entry counts as present, a dangling symbolic link included: reading it then fails
  // with the file system's own error rather than passing for "nothing installed".
  std::error_code error;
  fs::file_status status = fs::symlink_status(activeURL(), error);
  if (status.type() == fs::file_type::not_found) {
    return std::nullopt;
  }
  if (error) {
    throw fs::filesystem_error("cannot read file", activeURL(), error);
  }
  return verifiedRelease(platform::readFile(activeURL()), publisher_, false);
}

fs::path Updater::appURL(const Release& release) const {
  return root_ / "versions" / ("build-" + std::to_string(release.build)) / "NewGame.app";
}

LatestRelease Updater::latest() const {
  std::string document = fetchManifest(publisher_, http_);
  Release release = verifiedRelease(document, publisher_, true);
  if (std::optional<Release> current = installed(); current && release.build < current->build) {
    throw UpdateFailure(kDowngradeBlocked);
  }
  return LatestRelease{std::move(release), std::move(document)};
}

}  // namespace brisvale
