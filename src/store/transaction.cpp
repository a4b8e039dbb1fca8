// The two writers of the install root: install and rollback. Both hold the update lock for
// their whole run, and every check runs before the first visible change, so a failure at
// any step leaves the active build launchable.
#include "store/transaction.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "archive/zip_check.hpp"
#include "fetch/download.hpp"
#include "fetch/kept_file.hpp"
#include "fetch/package_fetch.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "platform/cancellation.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/game_folder.hpp"
#include "platform/write_back.hpp"
#include "store/key_epoch.hpp"

namespace brisvale {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSpaceMargin = 536'870'912;
constexpr std::int64_t kMegabyte = 1'048'576;

// Whether anything stands at `path`, a dangling link included.
bool entryExists(const fs::path& path) {
  std::error_code error;
  fs::file_type type = fs::symlink_status(path, error).type();
  if (type == fs::file_type::not_found) {
    return false;
  }
  if (error) {
    throw fs::filesystem_error("cannot read", path, error);
  }
  return true;
}

// Whether `path` leads to something, links followed.
bool reachable(const fs::path& path) {
  std::error_code error;
  fs::file_type type = fs::status(path, error).type();
  if (type == fs::file_type::not_found) {
    return false;
  }
  if (error) {
    throw fs::filesystem_error("cannot read", path, error);
  }
  return true;
}

// Writes "active.json": the switch to the build it names, in effect for every reader from
// the rename of its temporary file on. A failure after that rename (the root's flush) is
// not a failure of the switch: the new "active.json" is in place and names a build that is
// whole on disk, and should a power loss bring back the old one, that names a whole build
// too, since no old build is ever changed. Reporting the error would tell the player the
// old build is still active while the game then starts the new one; taking the new build
// back would leave "active.json" naming nothing. So the switch stands and counts as done.
void switchActive(const InstallTools& tools, const fs::path& active, std::string_view manifest) {
  try {
    tools.writeStateFile(active, manifest);
  } catch (const platform::PlacedNotFlushed&) {
    // The switch took effect; see above.
  }
}

// A canonical random (version 4) UUID with upper-case digits.
std::string randomUUID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("cannot make a random stage name");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

bool executableFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Records each step of an install with the seconds it took, as it ends: the last step in
// the log before a failure is the one before the failing one.
class StepTimes {
 public:
  explicit StepTimes(const EventLog& events) : events_(events) {}

  void done(std::string_view step) {
    const auto now = std::chrono::steady_clock::now();
    events_("install.step",
            {{"step", step},
             secondsField("seconds", std::chrono::duration<double>(now - mark_).count())});
    mark_ = now;
  }

 private:
  const EventLog& events_;
  std::chrono::steady_clock::time_point mark_ = std::chrono::steady_clock::now();
};

// Makes `folder` without creating parents; one that exists already is a failure too.
void createNewFolder(const fs::path& folder, const char* what) {
  if (!fs::create_directory(folder)) {
    throw fs::filesystem_error(what, folder, std::make_error_code(std::errc::file_exists));
  }
}

}  // namespace

std::string readStateFile(const fs::path& path) {
  return platform::readRegularFile(path, kLargestManifest + 1);
}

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

ActiveBuild readActiveBuild(const RootLayout& layout, const Publisher& publisher) noexcept {
  try {
    return {storedRelease(layout.activeFile(), publisher), false};
  } catch (const std::exception&) {
    // Unreadable, undecodable or refused by the gate: no build can be started from it.
    return {std::nullopt, true};
  }
}

void lockRoot(const RootLayout& layout, platform::FileLock& lock) {
  switch (platform::FileLock::tryLock(layout.updateLock(), lock)) {
    case platform::FileLock::Outcome::locked:
      return;
    case platform::FileLock::Outcome::cannotOpen:
      throw UpdateFailure(FailureKind::cannotLock);
    case platform::FileLock::Outcome::heldElsewhere:
      throw UpdateFailure(FailureKind::lockHeld);
  }
}

void removeLeftovers(const RootLayout& layout) {
  std::vector<fs::path> leftovers;
  std::error_code error;
  for (fs::directory_iterator entry(layout.root(), error), end; !error && entry != end;
       entry.increment(error)) {
    const fs::path& path = entry->path();
    if (RootLayout::isStageFolder(path) || platform::isTemporaryBeside(path, layout.activeFile()) ||
        platform::isTemporaryBeside(path, layout.previousFile()) ||
        platform::isTemporaryBeside(path, layout.installIdFile()) ||
        platform::isTemporaryBeside(path, layout.keyEpochFile())) {
      leftovers.push_back(path);
    }
  }
  // Version folders a writer was removing when it was killed: already out of every
  // reader's way, under a name no state file can give. Their rename is flushed first, should
  // the writer have been killed before it did so, so that no power loss can bring a half
  // build back under its build's name.
  std::vector<fs::path> removals;
  for (fs::directory_iterator entry(layout.versionsFolder(), error), end; !error && entry != end;
       entry.increment(error)) {
    if (RootLayout::isRemovalFolder(entry->path())) {
      removals.push_back(entry->path());
    }
  }
  if (!removals.empty()) {
    try {
      platform::flushFolder(layout.versionsFolder());
      leftovers.insert(leftovers.end(), removals.begin(), removals.end());
    } catch (const fs::filesystem_error&) {
      // Left for a writer whose flush succeeds.
    }
  }
  for (const fs::path& path : leftovers) {
    std::error_code ignored;
    fs::remove_all(path, ignored);  // a link is removed itself, never followed
  }
}

Stage::Stage(const RootLayout& layout) : path_(layout.stageFolder(randomUUID())) {
  createNewFolder(path_, "cannot create stage folder");
}

Stage::Stage(Stage&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

Stage::~Stage() {
  remove();
}

void Stage::remove() noexcept {
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
  }
}

InstallTransaction::InstallTransaction(const StoreSetup& store, const std::string& manifest,
                                       const Release& release)
    : store_(store),
      manifest_(manifest),
      release_(release),
      app_(store.layout.appBundle(release.build)) {}

std::optional<Release> InstallTransaction::active() const {
  return storedRelease(store_.layout.activeFile(), store_.publisher);
}

std::optional<Release> InstallTransaction::previous() const {
  return storedRelease(store_.layout.previousFile(), store_.publisher);
}

void InstallTransaction::refuseDowngrade() const {
  // A damaged "active.json" names no build to compare with; the release is the
  // publisher's current signed one, and the switch sets the damaged file aside. Only the
  // publisher's signed withdrawal of the active build lets a lower one through.
  if (std::optional<Release> active = readActiveBuild(store_.layout, store_.publisher).release;
      active && release_.build < active->build && !isWithdrawn(release_, active->build)) {
    throw UpdateFailure(FailureKind::installDowngrade);
  }
}

void InstallTransaction::refuseLinks() const {
  platform::refuseLinksBelow(store_.layout.root(), app_);
}

bool InstallTransaction::restorePresentBuild(const std::stop_token& stop) const {
  const RootLayout& layout = store_.layout;
  const fs::path versionFolder = layout.versionFolder(release_.build);
  if (!entryExists(versionFolder)) {
    return false;
  }
  const Release kept =
      verifiedRelease(readStateFile(layout.releaseFile(release_.build)), store_.publisher, false);
  if (kept.sha256 != release_.sha256) {
    throw UpdateFailure(FailureKind::folderMismatch);
  }
  store_.tools.checkCodeSignature(app_, stop);
  // An install killed right after moving the folder in may have left the move, and with a
  // folder from elsewhere even its files, in memory only. Files already on disk cost
  // little here.
  store_.tools.flushTree(versionFolder, stop);
  platform::flushFolder(layout.versionsFolder());
  platform::flushFolder(layout.root());
  switchStateFiles();
  return true;
}

Stage InstallTransaction::stageAndCheck(const Updater::InstallProgress& progress,
                                        const std::stop_token& stop) const {
  const InstallTools& tools = store_.tools;
  // Both sizes are below 2^37 once verified, so neither sum can overflow. What is kept of
  // this very package is space the install holds already; what is kept of another is
  // removed first, or a cut download would make every later install fail here for a file
  // the player cannot see.
  const std::int64_t held = std::min(
      keptBytesOf(store_.layout.keptDownload(), release_.sha256.value_or("")), *release_.bytes);
  const std::int64_t payload = *release_.bytes - held + *release_.unpacked_bytes;
  auto noSpace = [payload] {
    return UpdateFailure(FailureKind::diskSpace, std::to_string(payload / kMegabyte + 512));
  };
  const auto need = static_cast<std::uintmax_t>(payload + kSpaceMargin);
  if (!(need < tools.freeSpace(store_.layout.root()))) {
    throw noSpace();
  }

  StepTimes steps(store_.events);
  Stage stage(store_.layout);
  // Checked and unpacked where the fetch put it together, and kept there until the install
  // has succeeded: an install cut off from here on leaves the verified package to the next
  // one, which fetches nothing of it.
  const fs::path package = keptPackage(store_.layout.keptDownload(), release_.sha256.value_or(""));
  progress("下载新版本", 0.0);
  const FetchReport fetched = fetchInto(
      [&progress](const FetchedBytes& bytes) { progress("下载新版本", bytes.fraction(), bytes); },
      stop);
  progress("校验并安装", 1.0);
  steps.done("fetch");

  // The hash the fetch computed on the bytes as it put them in place or read them there
  // stands for the hash of the file: nothing else can have written it since. Only a process
  // holding the update lock, as this one does, writes the kept download, and the fetch cut
  // it to nothing or read back and checked what an earlier install had left in it. So the
  // size test, this test and the listing below all judge the same bytes, and the package is
  // not read again for its hash. A file that is not the package is of no use to any install.
  if (fs::file_size(package) != static_cast<std::uintmax_t>(*release_.bytes) || !release_.sha256 ||
      fetched.sha256 != *release_.sha256) {
    discardKept(store_.layout.keptDownload());
    throw UpdateFailure(FailureKind::packageCorrupt);
  }
  const std::vector<std::string> names = validateZip(package);
  steps.done("check-package");
  // Unpacking is the longest step after the download: not begun for an abandoned install.
  platform::stopIfRequested(stop);

  const fs::path content = stage.content();
  createNewFolder(content, "cannot create folder");
  {
    // The disk writes each unpacked file as soon as it is complete, while the others are
    // still being unpacked, so that the flush below has little left to wait for.
    const platform::EarlyWriteBack writeBack(content);
    try {
      tools.extract(package, content, names, stop);
    } catch (const UpdateFailure& failure) {
      // The unpacking tool tells a full disk in its own words, if at all ("write error
      // (disk full?)"): a tool that failed with less room left than the build needed ran
      // out of it, space taken by something else since the check above, and the player is
      // told the space to free.
      std::uintmax_t left = 0;
      try {
        left = tools.freeSpace(store_.layout.root());
      } catch (const std::exception&) {
        throw failure;
      }
      if (failure.kind() == FailureKind::checkFailed &&
          left < static_cast<std::uintmax_t>(*release_.unpacked_bytes)) {
        throw noSpace();
      }
      throw;
    }
  }
  steps.done("unpack");
  const fs::path bundle = store_.layout.bundleIn(content);
  tools.checkCodeSignature(bundle, stop);
  if (!executableFile(store_.layout.gameProgramIn(bundle))) {
    throw UpdateFailure(FailureKind::noGameProgram);
  }
  steps.done("check-seal");
  tools.writeStateFile(RootLayout::releaseFileIn(content), manifest_);
  tools.flushTree(content, stop);
  steps.done("flush");
  return stage;
}

FetchReport InstallTransaction::fetchInto(const FetchProgress& progress,
                                          const std::stop_token& stop) const {
  PackagePlaces places{.kept = store_.layout.keptDownload(), .seeds = {}};
  // The active build's files hold most of the next build's chunks. refuseDowngrade has
  // read and verified "active.json" already.
  if (const std::optional<Release> active =
          readActiveBuild(store_.layout, store_.publisher).release) {
    if (store_.tools.sealedFiles) {
      places.seeds = store_.tools.sealedFiles(store_.layout.appBundle(active->build));
    }
  }
  const PackageOffer offer{
      .url = *release_.url,
      .bytes = *release_.bytes,
      .sha256 = release_.sha256.value_or(""),
      .delta = release_.delta,
  };
  return fetchKeptPackage(offer, places, progress, store_.http, stop, store_.events);
}

void InstallTransaction::commit(Stage& stage) const {
  const fs::path versionFolder = store_.layout.versionFolder(release_.build);
  const fs::path versions = store_.layout.versionsFolder();
  const bool versionsMade = fs::create_directories(versions);
  if (entryExists(versionFolder)) {
    throw UpdateFailure(FailureKind::folderExists);
  }
  platform::moveNoReplace(stage.content(), versionFolder);
  try {
    // The move on disk (the folder's own entry for its parent included), and "versions" in
    // the root when it is new, before "active.json" can name the folder.
    platform::flushFolder(versionFolder);
    platform::flushFolder(versions);
    if (versionsMade) {
      platform::flushFolder(store_.layout.root());
    }
    // Gone before the switch, so that a launcher killed after it leaves nothing behind for
    // a next run that then finds its build active and writes nothing.
    stage.remove();
    switchStateFiles();
  } catch (...) {
    // Every way out of switchStateFiles by an exception leaves "active.json" as it was, or,
    // when it was damaged, set aside and none in its place: the new build never became
    // active. Its folder is taken back, so that a later install of the same manifest starts
    // clean. The removal's own failure must not hide the cause.
    std::error_code ignored;
    fs::remove_all(versionFolder, ignored);
    throw;
  }
}

void InstallTransaction::switchStateFiles() const {
  const fs::path active = store_.layout.activeFile();
  if (entryExists(active)) {
    // Judged by refuseDowngrade already, under the same lock.
    std::optional<std::string> current;
    std::optional<Release> named;
    try {
      current = readStateFile(active);
      named = verifiedRelease(*current, store_.publisher, false);
    } catch (const std::exception&) {
      named.reset();
    }
    if (!named) {
      setAsideDamagedActive();
    } else if (named->build == release_.build && named->sha256 == release_.sha256) {
      return;
    } else {
      store_.tools.writeStateFile(store_.layout.previousFile(), *current);
    }
  }
  switchActive(store_.tools, active, manifest_);
}

void InstallTransaction::setAsideDamagedActive() const {
  const RootLayout& layout = store_.layout;
  const fs::path aside = layout.damagedActiveFile();
  // A rename replaces a file in one step, but neither puts a folder in place of a file nor
  // replaces a folder: the older copy goes first then.
  std::error_code error;
  if (fs::symlink_status(aside, error).type() == fs::file_type::directory ||
      fs::symlink_status(layout.activeFile(), error).type() == fs::file_type::directory) {
    fs::remove_all(aside);
  }
  fs::rename(layout.activeFile(), aside);
  // Killed or cut off from here on, the root holds no "active.json": the next check is a
  // first install, which is where this one was going too.
  platform::flushFolder(layout.root());
}

void InstallTransaction::removeUnnamedBuilds() const {
  std::vector<std::int64_t> named;
  try {
    for (const std::optional<Release>& release : {active(), previous()}) {
      if (release) {
        named.push_back(release->build);
      }
    }
  } catch (...) {
    return;
  }
  const fs::path versions = store_.layout.versionsFolder();
  std::error_code error;
  if (fs::symlink_status(versions, error).type() != fs::file_type::directory) {
    return;
  }
  std::vector<fs::path> unnamed;
  for (fs::directory_iterator entry(versions, error), end; !error && entry != end;
       entry.increment(error)) {
    // Only names a state file can give, as the layout writes a build's folder name.
    const std::optional<std::int64_t> build =
        RootLayout::buildOfVersionFolder(entry->path().filename());
    if (build && std::find(named.begin(), named.end(), *build) == named.end()) {
      unnamed.push_back(entry->path());
    }
  }
  for (const fs::path& folder : unnamed) {
    // Renamed out of the way first, and the rename on disk before the first file goes: a
    // kill or a power loss during the removal then leaves a removal folder, which the next
    // writer of either kind finishes, and never a half build under its build's name.
    // The install has succeeded by now, so no failure here may pass up.
    try {
      // A game may still run from a folder no state file names (started before a rollback
      // or an install): that folder is kept, and a later writer removes it once the game has
      // ended. The marker stays locked until the folder is renamed, so no game starts from
      // it meanwhile. A link is only renamed, never followed, and needs no marker.
      platform::FileLock marker;
      if (fs::symlink_status(folder).type() == fs::file_type::directory &&
          platform::gameFolderInUse(folder, marker)) {
        continue;
      }
      const fs::path doomed = store_.layout.removalFolder(randomUUID());
      fs::rename(folder, doomed);
      platform::flushFolder(versions);
      fs::remove_all(doomed, error);
    } catch (const std::exception&) {
      // The folder, or its removal folder, stays for a later writer.
    }
  }
}

namespace {

// An install killed between its switch and the removal of its package left the package of
// the build that is active now, which no install needs again: a rollback away from that
// build removes it. A kept file of any other package stays for the install it may serve.
void discardServedPackage(const StoreSetup& store) {
  std::optional<Release> active;
  try {
    active = storedRelease(store.layout.activeFile(), store.publisher);
  } catch (const std::exception&) {
    return;  // the rollback's own reading of the state files reports a damaged one
  }
  if (active && active->sha256) {
    discardKept(store.layout.keptDownload(), *active->sha256);
  }
}

}  // namespace

void runInstall(const StoreSetup& store, const std::string& manifest,
                const Updater::InstallProgress& progress, const std::stop_token& stop) {
  const VerifiedManifest verified = freshManifest(manifest, store.publisher, store.layout);
  const Release& release = verified.release;
  // A build its own publisher takes back is offered to no one.
  if (!release.available || !release.url || !release.bytes || !release.unpacked_bytes ||
      isWithdrawn(release, release.build)) {
    throw UpdateFailure(FailureKind::noPackage, release.notes);
  }
  platform::stopIfRequested(stop);
  const auto started = std::chrono::steady_clock::now();
  store.events("install.start", {{"build", release.build},
                                 {"version", release.version},
                                 {"package_bytes", *release.bytes},
                                 {"unpacked_bytes", *release.unpacked_bytes}});
  fs::create_directories(store.layout.root());
  platform::FileLock lock;
  lockRoot(store.layout, lock);

  removeLeftovers(store.layout);
  auto finished = [&](std::string_view how) {
    store.events(
        "install.done",
        {{"build", release.build},
         {"how", how},
         secondsField(
             "seconds",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count())});
  };

  const InstallTransaction transaction(store, manifest, release);
  transaction.refuseDowngrade();
  // Under the lock, so that no other writer lowers the record meanwhile, and before the first
  // visible change: a replaced key signs nothing this root installs from now on.
  admitKeyEpoch(store.layout, store.tools, verified.keyEpoch);
  transaction.refuseLinks();
  if (transaction.restorePresentBuild(stop)) {
    // An install killed after it moved the build in left its package kept.
    discardKept(store.layout.keptDownload(), release.sha256.value_or(""));
    progress("已恢复此版本", 1.0);
    finished("restored");
    transaction.removeUnnamedBuilds();
    return;
  }
  // Declared after the lock, so the stage is removed before the lock is released.
  Stage stage = transaction.stageAndCheck(progress, stop);
  // The last point at which the install may be abandoned: from the move on, a stop request
  // no longer ends it.
  platform::stopIfRequested(stop);
  transaction.commit(stage);
  // The package has served its install.
  discardKept(store.layout.keptDownload());
  progress("安装完成", 1.0);
  finished("installed");
  transaction.removeUnnamedBuilds();
}

void runRollback(const StoreSetup& store) {
  const RootLayout& layout = store.layout;
  platform::FileLock lock;
  lockRoot(layout, lock);
  removeLeftovers(layout);
  discardServedPackage(store);
  const std::string previous = readStateFile(layout.previousFile());
  const Release release = verifiedRelease(previous, store.publisher, false);
  // Links followed: a dangling one leaves nothing to start. One that leads somewhere is
  // refused as the install refuses it.
  const fs::path app = layout.appBundle(release.build);
  if (!reachable(app)) {
    throw UpdateFailure(FailureKind::previousUnavailable);
  }
  platform::refuseLinksBelow(layout.root(), app);
  switchActive(store.tools, layout.activeFile(), previous);
  store.events("rollback.done", {{"build", release.build}, {"version", release.version}});
}

}  // namespace brisvale
