// The two writers of the install root: install and rollback. Both hold the update lock for
// their whole run, and every check runs before the first visible change, so a failure at
// any step leaves the active build launchable.
#include "store/transaction.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "manifest/verify.hpp"
#include "package/download.hpp"
#include "package/package_fetch.hpp"
#include "package/zip_check.hpp"
#include "platform/cancellation.hpp"
#include "platform/files.hpp"

namespace brisvale {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSpaceMargin = 536'870'912;
constexpr std::int64_t kMegabyte = 1'048'576;

constexpr char kCannotLock[] = "无法锁定安装目录。";
constexpr char kLockHeld[] = "另一个启动器正在更新。";
constexpr char kInstallDowngrade[] = "已阻止版本降级。";
constexpr char kFolderMismatch[] = "已有版本目录与发布信息不符。";
constexpr char kPackageCorrupt[] = "安装包校验失败，旧版本已保留。请重新下载。";
constexpr char kNoGameProgram[] = "安装包没有有效的游戏程序。";
constexpr char kFolderExists[] =
    "此版本目录已存在。为保护现有文件，请使用已安装版本或发布新的构建编号。";
constexpr char kPreviousUnavailable[] = "上一版本文件不可用。";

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

// Makes `folder` without creating parents; one that exists already is a failure too.
void createNewFolder(const fs::path& folder, const char* what) {
  if (!fs::create_directory(folder)) {
    throw fs::filesystem_error(what, folder, std::make_error_code(std::errc::file_exists));
  }
}

}  // namespace

void lockRoot(const fs::path& root, platform::FileLock& lock) {
  switch (platform::FileLock::tryLock(root / "update.lock", lock)) {
    case platform::FileLock::Outcome::locked:
      return;
    case platform::FileLock::Outcome::cannotOpen:
      throw UpdateFailure(kCannotLock);
    case platform::FileLock::Outcome::heldElsewhere:
      throw UpdateFailure(kLockHeld);
  }
}

Stage::Stage(const fs::path& root) : path_(root / (".stage-" + randomUUID())) {
  createNewFolder(path_, "cannot create stage folder");
}

Stage::Stage(Stage&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

Stage::~Stage() {
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
}

InstallTransaction::InstallTransaction(const Updater& updater, const std::string& manifest,
                                       const Release& release)
    : updater_(updater), manifest_(manifest), release_(release), app_(updater.appURL(release)) {}

void InstallTransaction::refuseDowngrade() const {
  if (entryExists(updater_.activeURL())) {
    const Release active =
        verifiedRelease(platform::readFile(updater_.activeURL()), updater_.publisher_, false);
    if (release_.build < active.build) {
      throw UpdateFailure(kInstallDowngrade);
    }
  }
}

bool InstallTransaction::restorePresentBuild() const {
  const fs::path versionFolder = app_.parent_path();
  if (!entryExists(versionFolder)) {
    return false;
  }
  const Release kept = verifiedRelease(platform::readFile(versionFolder / "release.json"),
                                       updater_.publisher_, false);
  if (kept.sha256 != release_.sha256) {
    throw UpdateFailure(kFolderMismatch);
  }
  updater_.tools_.checkCodeSignature(app_);
  switchStateFiles();
  return true;
}

Stage InstallTransaction::stageAndCheck(const Updater::InstallProgress& progress,
                                        const std::stop_token& stop) const {
  const InstallTools& tools = updater_.tools_;
  // Both sizes are below 2^37 once verified, so neither sum can overflow.
  const std::int64_t payload = *release_.bytes + *release_.unpacked_bytes;
  const auto need = static_cast<std::uintmax_t>(payload + kSpaceMargin);
  if (!(need < tools.freeSpace(updater_.root_))) {
    throw UpdateFailure("磁盘空间不足，请至少空出 " + std::to_string(payload / kMegabyte + 512) +
                        " MB。");
  }

  Stage stage(updater_.root_);
  const fs::path package = stage.package();
  progress("下载新版本", 0.0);
  const FetchReport fetched = fetchInto(
      package, [&progress](double fraction) { progress("下载新版本", fraction); }, stop);
  progress("校验并安装", 1.0);

  if (fs::file_size(package) != static_cast<std::uintmax_t>(*release_.bytes)) {
    throw UpdateFailure(kPackageCorrupt);
  }
  // The hash the fetch computed on the bytes as it put them in place or read them there
  // stands for the hash of the file: nothing else can have written it since. Only a process
  // holding the update lock, as this one does, writes the kept download; the fetch cut it to
  // nothing or read back and checked what an earlier install had left in it, and renamed it
  // to the package without replacing anything, into a stage with a fresh random name made
  // by this process. So the size test above, this test and the listing below all judge the
  // same bytes, and the package is not read again for its hash.
  if (!release_.sha256 || fetched.sha256 != *release_.sha256) {
    throw UpdateFailure(kPackageCorrupt);
  }
  validateZip(package);
  // Unpacking is the longest step after the download: not begun for an abandoned install.
  platform::stopIfRequested(stop);

  const fs::path content = stage.content();
  createNewFolder(content, "cannot create folder");
  tools.extract(package, content);
  tools.checkCodeSignature(content / "NewGame.app");
  if (!executableFile(content / "NewGame.app" / "Contents" / "MacOS" / "NewGame")) {
    throw UpdateFailure(kNoGameProgram);
  }
  tools.writeStateFile(content / "release.json", manifest_);
  return stage;
}

FetchReport InstallTransaction::fetchInto(const fs::path& package,
                                          const Download::Progress& progress,
                                          const std::stop_token& stop) const {
  PackagePlaces places{.kept = updater_.root_ / kKeptDownload, .seeds = {}};
  // The active build's files hold most of the next build's chunks. refuseDowngrade has
  // read and verified "active.json" already.
  if (entryExists(updater_.activeURL())) {
    const Release active =
        verifiedRelease(platform::readFile(updater_.activeURL()), updater_.publisher_, false);
    places.seeds.push_back(updater_.appURL(active));
  }
  const PackageOffer offer{
      .url = *release_.url,
      .bytes = *release_.bytes,
      .sha256 = release_.sha256.value_or(""),
      .delta = release_.delta,
  };
  return fetchPackage(offer, package, places, progress, updater_.http_, stop);
}

void InstallTransaction::commit(const Stage& stage) const {
  const fs::path versionFolder = app_.parent_path();
  fs::create_directories(versionFolder.parent_path());
  if (entryExists(versionFolder)) {
    throw UpdateFailure(kFolderExists);
  }
  platform::moveNoReplace(stage.content(), versionFolder);
  try {
    switchStateFiles();
  } catch (...) {
    // The new build never became active; take its folder back so that a later install of
    // the same manifest starts clean. The removal's own failure must not hide the cause.
    std::error_code ignored;
    fs::remove_all(versionFolder, ignored);
    throw;
  }
}

void InstallTransaction::switchStateFiles() const {
  const fs::path active = updater_.activeURL();
  if (entryExists(active)) {
    updater_.tools_.writeStateFile(updater_.root_ / "previous.json", platform::readFile(active));
  }
  updater_.tools_.writeStateFile(active, manifest_);
}

void Updater::install(const std::string& manifest, const InstallProgress& progress,
                      const std::stop_token& stop) const {
  const Release release = verifiedRelease(manifest, publisher_, true);
  if (!release.available || !release.url || !release.bytes || !release.unpacked_bytes) {
    throw UpdateFailure(release.notes);
  }
  platform::stopIfRequested(stop);
  fs::create_directories(root_);
  platform::FileLock lock;
  lockRoot(root_, lock);

  const InstallTransaction transaction(*this, manifest, release);
  transaction.refuseDowngrade();
  if (transaction.restorePresentBuild()) {
    progress("已恢复此版本", 1.0);
    return;
  }
  // Declared after the lock, so the stage is removed before the lock is released.
  const Stage stage = transaction.stageAndCheck(progress, stop);
  // The last point at which the install may be abandoned: from the move on, a stop request
  // no longer ends it.
  platform::stopIfRequested(stop);
  transaction.commit(stage);
  progress("安装完成", 1.0);
}

void Updater::rollback() const {
  platform::FileLock lock;
  lockRoot(root_, lock);
  const std::string previous = platform::readFile(root_ / "previous.json");
  const Release release = verifiedRelease(previous, publisher_, false);
  if (!entryExists(appURL(release))) {
    throw UpdateFailure(kPreviousUnavailable);
  }
  tools_.writeStateFile(activeURL(), previous);
}

}  // namespace brisvale
