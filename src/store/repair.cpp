#include "store/repair.hpp"

#include <unistd.h>

#include <optional>
#include <system_error>

#include "fetch/kept_file.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "platform/cancellation.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/game_folder.hpp"

namespace brisvale {

namespace fs = std::filesystem;

namespace {

bool entryExists(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

bool cancellation(const std::exception& error) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  return system != nullptr && system->code() == std::errc::operation_canceled;
}

// The manifest of the build's own folder when it verifies and names the active package,
// else none: a "release.json" that does not is part of the damage.
std::optional<std::string> keptManifest(const StoreSetup& store, const Release& active) {
  try {
    std::string document = readStateFile(store.layout.releaseFile(active.build));
    const Release kept = verifiedRelease(document, store.publisher, false);
    if (kept.build == active.build && kept.sha256 == active.sha256) {
      return document;
    }
  } catch (const std::exception&) {
    // Unreadable or refused: damaged.
  }
  return std::nullopt;
}

// Whether the build's files are what was installed: its seal holds over every file and
// folder of the bundle, and its game program is there and may be started. A cancelled
// check passes up; any other failure of it is damage.
bool bundleIntact(const StoreSetup& store, const Release& active, const std::stop_token& stop) {
  const fs::path app = store.layout.appBundle(active.build);
  try {
    store.tools.checkCodeSignature(app, stop);
  } catch (const std::exception& error) {
    if (cancellation(error)) {
      throw;
    }
    return false;
  }
  const fs::path program = store.layout.gameProgramIn(app);
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(program, error)) &&
         ::access(program.c_str(), X_OK) == 0;
}

// Puts the checked content in place of the damaged folder, or where a folder is missing
// altogether, and flushes the change: afterwards the stage holds the damaged tree, if any.
void swapIn(const StoreSetup& store, const Stage& stage, const fs::path& folder) {
  const fs::path versions = store.layout.versionsFolder();
  if (entryExists(folder)) {
    platform::exchangeEntries(stage.content(), folder);
  } else {
    const bool versionsMade = fs::create_directories(versions);
    platform::moveNoReplace(stage.content(), folder);
    if (versionsMade) {
      platform::flushFolder(store.layout.root());
    }
  }
  platform::flushFolder(versions);
  platform::flushFolder(stage.path());
}

}  // namespace

RepairResult runRepair(const StoreSetup& store, const Updater::InstallProgress& progress,
                       const std::stop_token& stop) {
  const RootLayout& layout = store.layout;
  // Nothing installed makes no root and takes no lock.
  if (!storedRelease(layout.activeFile(), store.publisher)) {
    throw UpdateFailure(FailureKind::nothingInstalled);
  }
  platform::FileLock lock;
  lockRoot(layout, lock);
  removeLeftovers(layout);

  // Read again under the lock: another writer may have switched builds meanwhile.
  const std::string activeDocument = readStateFile(layout.activeFile());
  const Release active = verifiedRelease(activeDocument, store.publisher, false);
  const fs::path folder = layout.versionFolder(active.build);
  // A link would take the repair, or the game started, out of the root. Anything but a
  // folder at the build's own name is damage the repair swaps out.
  std::error_code error;
  platform::refuseLinksBelow(layout.root(), fs::is_directory(fs::symlink_status(folder, error))
                                                ? layout.appBundle(active.build)
                                                : folder);

  const std::optional<std::string> kept = keptManifest(store, active);
  if (kept && bundleIntact(store, active, stop)) {
    // A repair killed after its swap left the package it fetched kept: of no further use.
    discardKept(layout.keptDownload(), active.sha256.value_or(""));
    return {RepairOutcome::intact, active};
  }
  if (!active.available || !active.url || !active.bytes || !active.unpacked_bytes) {
    throw UpdateFailure(FailureKind::repairPackageGone);
  }
  // Held until the damaged folder is out of the way: no game starts from it meanwhile, and
  // one that runs from it keeps it. Anything but a folder holds no game.
  platform::FileLock marker;
  if (fs::is_directory(fs::symlink_status(folder, error)) &&
      platform::gameFolderInUse(folder, marker)) {
    throw UpdateFailure(FailureKind::gameRunning);
  }

  // The build's own manifest; "active.json" holds the same build's when that is damaged.
  const std::string& manifest = kept ? *kept : activeDocument;
  const Release release = verifiedRelease(manifest, store.publisher, false);
  const InstallTransaction transaction(store, manifest, release);
  std::optional<Stage> stage;
  try {
    stage.emplace(transaction.stageAndCheck(progress, stop));
  } catch (const UpdateFailure& failure) {
    if (failure.kind() == FailureKind::packageNotOffered) {
      throw UpdateFailure(FailureKind::repairPackageGone);
    }
    throw;
  }
  platform::stopIfRequested(stop);
  swapIn(store, *stage, folder);
  stage->remove();
  // The package has served its install.
  discardKept(layout.keptDownload());
  progress("修复完成", 1.0);
  return {RepairOutcome::repaired, active};
}

std::string repairText(const RepairResult& result) {
  return (result.outcome == RepairOutcome::intact ? "游戏文件完好，无需修复 · " : "已修复 · ") +
         result.release.version;
}

}  // namespace brisvale
