// TEMPORARY stand-ins, deleted when the manifest fetch, the install and the rollback land.
// Each fails at once, so the launcher's own handling of a failure can be exercised now.
#include "store/updater.hpp"

namespace brisvale {

HttpSetup builtInHttpSetup() {
  return {};
}

FetchedRelease Updater::latest() const {
  throw UpdateFailure("not built yet: Updater::latest");
}

void Updater::install(const std::string&, const InstallProgress&) const {
  throw UpdateFailure("not built yet: Updater::install");
}

void Updater::rollback() const {
  throw UpdateFailure("not built yet: Updater::rollback");
}

}  // namespace brisvale
