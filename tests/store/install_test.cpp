#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>
#include <utility>

#include "archive/extract.hpp"
#include "fetch/download.hpp"
#include "hash/file_hash.hpp"
#include "manifest/fetch.hpp"
#include "manifest/update_failure.hpp"
#include "platform/cancellation.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/zip_tools.hpp"
#include "publish/seal.hpp"
#include "seal/code_seal.hpp"
#include "store/repair.hpp"
#include "store/update_check.hpp"
#include "store/updater.hpp"
#include "support/archives.hpp"
#include "support/bundle.hpp"
#include "support/bundle_signing.hpp"
#include "support/https_server.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::readFile;
using testing::Reply;
using testing::TemporaryFolder;
using testing::TestPackage;
using testing::writeFile;
using Report = std::pair<std::string, double>;

constexpr char kPackageCorrupt[] = "安装包校验失败，旧版本已保留。请重新下载。";
constexpr char kLockHeld[] = "另一个启动器正在更新。";
constexpr char kLinkRefused[] = "Too many levels of symbolic links";

class InstallTest : public ::testing::Test {
 protected:
  Updater updater() const { return {root, testing::testPublisher(), server.setup(), tools}; }

  // A build `build` signed for the platform's bundle check, holding `extraFiles` too, served
  // at its package URL.
  TestPackage publish(std::int64_t build,
                      const std::map<std::string, std::string>& extraFiles = {}) {
    fs::path app = testing::makeBundle(work / ("source-" + std::to_string(build)), extraFiles);
    testing::signBundle(app);
    return serve(testing::packageOf(app, build, work.path()));
  }

  TestPackage serve(TestPackage package) {
    server.serve(package.path(), Reply{.body = package.zip});
    return package;
  }

  // Installs and returns "installed" or the failure's text.
  std::string install(const std::string& manifest, const std::stop_token& stop = {}) {
    reports.clear();
    try {
      updater().install(
          manifest,
          [this](const std::string& text, double fraction) {
            std::lock_guard lock(reportsMutex);
            reports.emplace_back(text, fraction);
          },
          stop);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "installed";
  }

  std::vector<std::string> stages() const {
    std::vector<std::string> found;
    if (fs::exists(root)) {
      for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename().string().starts_with(".stage-")) {
          found.push_back(entry.path().filename().string());
        }
      }
    }
    return found;
  }

  fs::path versionFolder(std::int64_t build) const {
    return root / "versions" / ("build-" + std::to_string(build));
  }

  // The entries of a folder, by name.
  static std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Makes the writes of `stateFile` put the new file in place and then fail to flush its
  // folder, as a failing disk would.
  void failFlushAfterPlacing(const std::string& stateFile) {
    tools.writeStateFile = [stateFile, write = tools.writeStateFile](const fs::path& path,
                                                                     std::string_view bytes) {
      write(path, bytes);
      if (path.filename() == stateFile) {
        throw platform::PlacedNotFlushed("cannot flush folder", path.parent_path(),
                                         std::make_error_code(std::errc::io_error));
      }
    };
  }

  TemporaryFolder work;
  TemporaryFolder home;
  fs::path root = home / "Brisvale" / "Client";  // made by the first install
  HttpsServer server;
  InstallTools tools = defaultInstallTools(testing::testPublisher());
  std::mutex reportsMutex;
  std::vector<Report> reports;
};

TEST_F(InstallTest, FirstInstallDownloadsChecksAndActivates) {
  TestPackage package = publish(5);
  ASSERT_EQ(install(package.manifest), "installed");

  EXPECT_EQ(readFile(root / "active.json"), package.manifest);
  EXPECT_EQ(readFile(versionFolder(5) / "release.json"), package.manifest);
  EXPECT_FALSE(fs::exists(root / "previous.json"));
  EXPECT_EQ(updater().installed(), package.release);
  EXPECT_EQ(::access((versionFolder(5) / "NewGame.app/Contents/MacOS/NewGame").c_str(), X_OK), 0);
  EXPECT_NO_THROW(testing::checkBundleSignature(versionFolder(5) / "NewGame.app"));
  EXPECT_THAT(stages(), ::testing::IsEmpty());
  struct stat lock {};
  ASSERT_EQ(::lstat((root / "update.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);
  EXPECT_EQ(lock.st_size, 0);

  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), Report("下载新版本", 0.0));
  EXPECT_EQ(reports[reports.size() - 3], Report("下载新版本", 1.0));
  EXPECT_EQ(reports[reports.size() - 2], Report("校验并安装", 1.0));
  EXPECT_EQ(reports.back(), Report("安装完成", 1.0));
}

TEST_F(InstallTest, InstallOverABuildKeepsItAsTheRollbackTarget) {
  TestPackage five = publish(5);
  TestPackage six = publish(6);
  ASSERT_EQ(install(five.manifest), "installed");
  writeFile(root / "previous.json", "an older rollback target");
  ASSERT_EQ(install(six.manifest), "installed");
  EXPECT_EQ(readFile(root / "previous.json"), five.manifest);
  EXPECT_EQ(readFile(root / "active.json"), six.manifest);
  EXPECT_TRUE(fs::exists(versionFolder(5) / "NewGame.app"));

  // Rolled back to 5, build 6 offered again: its folder is re-activated without a download.
  updater().rollback();
  EXPECT_EQ(readFile(root / "active.json"), five.manifest);
  ASSERT_EQ(install(six.manifest), "installed");
  EXPECT_EQ(server.requests(six.path()), 1);
  EXPECT_EQ(reports, std::vector<Report>{Report("已恢复此版本", 1.0)});
  EXPECT_EQ(readFile(root / "active.json"), six.manifest);
  EXPECT_EQ(readFile(root / "previous.json"), five.manifest);
}

TEST_F(InstallTest, TheSameBuildWithoutItsFolderInstallsALowerOneIsRefusedFirst) {
  TestPackage five = publish(5);
  ASSERT_EQ(install(five.manifest), "installed");
  fs::remove_all(versionFolder(5));
  ASSERT_EQ(install(five.manifest), "installed");
  EXPECT_EQ(server.requests(five.path()), 2);

  TestPackage four = publish(4);
  EXPECT_EQ(install(four.manifest), "已阻止版本降级。");
  EXPECT_EQ(server.requests(four.path()), 0);
  EXPECT_THAT(reports, ::testing::IsEmpty());
}

TEST_F(InstallTest, RestorePathRefusesAFolderOfAnotherPackage) {
  TestPackage five = publish(5);
  ASSERT_EQ(install(five.manifest), "installed");
  Release other = five.release;
  other.sha256 = std::string(64, 'b');
  const std::string before = readFile(root / "active.json");
  EXPECT_EQ(install(testing::signedManifest(other)), "已有版本目录与发布信息不符。");
  EXPECT_EQ(readFile(root / "active.json"), before);
  EXPECT_FALSE(fs::exists(root / "previous.json"));
  EXPECT_EQ(server.requests(five.path()), 1);

  // A kept build whose files changed on disk is not re-activated either.
  writeFile(versionFolder(5) / "NewGame.app/Contents/Info.plist", "changed on disk");
  EXPECT_EQ(install(five.manifest), "安装校验失败：file modified: Contents/Info.plist");
  EXPECT_EQ(readFile(root / "active.json"), before);
  EXPECT_FALSE(fs::exists(root / "previous.json"));
}

TEST_F(InstallTest, NoPackageOfferedFailsWithTheNotesBeforeTouchingTheDisk) {
  Release release = testing::sampleRelease(5);
  release.available = false;
  release.notes = "新版本即将推出。";
  EXPECT_EQ(install(testing::signedManifest(release)), "新版本即将推出。");
  EXPECT_FALSE(fs::exists(home / "Brisvale"));
}

TEST_F(InstallTest, PackageFailuresLeaveNoStageAndNoBuild) {
  TestPackage good = publish(5);
  struct Case {
    const char* what;
    std::function<std::string(TestPackage&)> prepare;  // returns the manifest to install
    std::string expected;
  };
  std::vector<Case> cases{
      {"one byte short",
       [&](TestPackage& p) {
         server.serve(p.path(), Reply{.body = p.zip.substr(0, p.zip.size() - 1)});
         return p.manifest;
       },
       kPackageCorrupt},
      {"hash of another file",
       [&](TestPackage& p) {
         Release r = p.release;
         r.sha256 = std::string(64, 'c');
         return testing::signedManifest(r);
       },
       kPackageCorrupt},
      {"hash in upper case is refused as the manifest's content",
       [&](TestPackage& p) {
         Release r = p.release;
         for (char& c : *r.sha256) {
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }
         return testing::signedManifest(r);
       },
       "更新清单内容无效。"},
      {"not offered yet",
       [&](TestPackage& p) {
         server.serve(p.path(), Reply{.status = 404});
         return p.manifest;
       },
       failureMessage(FailureKind::packageNotOffered)},
      {"larger than announced",
       [&](TestPackage& p) {
         Release r = p.release;
         r.bytes = *r.bytes - 10;
         return testing::signedManifest(r);
       },
       failureMessage(FailureKind::downloadTooLarge)},
  };
  for (Case& c : cases) {
    TestPackage package = good;
    serve(package);
    std::string manifest = c.prepare(package);
    EXPECT_EQ(install(manifest), c.expected) << c.what;
    EXPECT_THAT(stages(), ::testing::IsEmpty()) << c.what;
    EXPECT_FALSE(fs::exists(versionFolder(5))) << c.what;
    EXPECT_FALSE(fs::exists(root / "active.json")) << c.what;
  }
}

TEST_F(InstallTest, BundleFailures) {
  // A broken seal is reported before the game program is looked at.
  fs::path unsealed = testing::makeBundle(work / "broken");
  fs::permissions(unsealed / "Contents/MacOS/NewGame", fs::perms::owner_exec,
                  fs::perm_options::remove);
  seal(unsealed, testing::codeKeys().privateKeyPem);
  testing::writeFile(unsealed / "Contents/Info.plist", "changed after sealing");
  TestPackage broken = serve(testing::packageOf(unsealed, 5, work.path()));
  EXPECT_EQ(install(broken.manifest), "安装校验失败：file modified: Contents/Info.plist");

  // A valid seal over a bundle whose game program is not executable.
  fs::path plain = testing::makeBundle(work / "plain");
  fs::permissions(plain / "Contents/MacOS/NewGame", fs::perms::owner_exec,
                  fs::perm_options::remove);
  seal(plain, testing::codeKeys().privateKeyPem);
  TestPackage noProgram = serve(testing::packageOf(plain, 6, work.path()));
  EXPECT_EQ(install(noProgram.manifest), "安装包没有有效的游戏程序。");

  // A member damaged inside an archive whose listing is fine: the CRC recorded for the map
  // file, in both its local and its central header, no longer matches its data, so the
  // extraction fails.
  TestPackage damaged =
      testing::packageOf(testing::makeSealedBundle(work / "damaged"), 7, work.path());
  const std::string name = "NewGame.app/Contents/Resources/maps/harbour.map";
  const std::size_t local = damaged.zip.find(name);
  const std::size_t central = damaged.zip.rfind(name);
  ASSERT_NE(local, central);
  damaged.zip[local - 30 + 14] ^= 0x55;
  damaged.zip[central - 46 + 16] ^= 0x55;
  {
    TemporaryFolder scratch;
    writeFile(scratch / "d.zip", damaged.zip);
    damaged.release.sha256 = fileHash(scratch / "d.zip");
  }
  damaged.manifest = testing::signedManifest(damaged.release);
  serve(damaged);
  EXPECT_THAT(install(damaged.manifest), ::testing::AllOf(::testing::StartsWith("安装校验失败："),
                                                          ::testing::HasSubstr("bad CRC")));

  EXPECT_THAT(stages(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(root / "active.json"));
  EXPECT_TRUE(!fs::exists(root / "versions") || fs::is_empty(root / "versions"));
}

// What unzip would unpack as something else than the listing shows is refused before a byte
// of the package is unpacked.
TEST_F(InstallTest, HostileArchivesAreRefusedBeforeAnythingIsUnpacked) {
  int extractions = 0;
  tools.extract = [&, extract = tools.extract](const fs::path& archive, const fs::path& content,
                                               const std::vector<std::string>& names,
                                               const std::stop_token& stop) {
    ++extractions;
    extract(archive, content, names, stop);
  };
  testing::ZipEntry vmsLink = testing::zipSymlink("NewGame.app/Contents/Resources", "/tmp");
  vmsLink.system = 2;
  testing::ZipEntry asiLink = testing::zipFile("NewGame.app/Contents/Resources", "/tmp");
  asiLink.attributes = 0;
  asiLink.extraFields.push_back(testing::asiUnixField(S_IFLNK | 0777));
  const testing::ZipEntry game = testing::zipFile("NewGame.app/Contents/MacOS/NewGame", "#!", 0755);
  struct Case {
    std::string what;
    std::vector<testing::ZipEntry> entries;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a link recorded on VMS", {game, vmsLink}, "安装包不能包含符号链接。"},
      {"a link in an ASi Unix field", {game, asiLink}, "安装包不能包含符号链接。"},
      {"a control character",
       {game, testing::zipFile("NewGame.app/Contents/MacOS/New\x01Game", "other")},
       "安装包包含不安全路径。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::writeZip(work / "hostile.zip", c.entries);
    TestPackage package = serve(testing::packageOfArchive(work / "hostile.zip", 5, 100));
    EXPECT_EQ(install(package.manifest), c.message);
    EXPECT_EQ(extractions, 0);
    EXPECT_THAT(stages(), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(versionFolder(5)));
  }
}

TEST_F(InstallTest, FreeSpaceBoundaryAndMessage) {
  TestPackage package = publish(5);
  const std::int64_t need = *package.release.bytes + *package.release.unpacked_bytes + 536870912;
  std::uintmax_t free = 0;
  tools.freeSpace = [&free](const fs::path&) { return free; };

  free = static_cast<std::uintmax_t>(need);
  EXPECT_THAT(install(package.manifest), ::testing::StartsWith("磁盘空间不足，请至少空出 "));
  EXPECT_EQ(server.requests(package.path()), 0);
  free = static_cast<std::uintmax_t>(need) + 1;
  EXPECT_EQ(install(package.manifest), "installed");

  for (auto [sum, shown] : {std::pair<std::int64_t, const char*>{1048575, "512"},
                            std::pair<std::int64_t, const char*>{1048576, "513"},
                            std::pair<std::int64_t, const char*>{3221225472, "3584"}}) {
    Release release = testing::sampleRelease(9);
    release.bytes = 1;
    release.unpacked_bytes = sum - 1;
    free = 0;
    EXPECT_EQ(install(testing::signedManifest(release)),
              std::string("磁盘空间不足，请至少空出 ") + shown + " MB。");
  }
}

TEST_F(InstallTest, AKeptDownloadNeverStandsInTheWayOfTheSpaceCheck) {
  TestPackage package = publish(5);
  const std::int64_t need = *package.release.bytes + *package.release.unpacked_bytes + 536870912;
  const fs::path kept = root / ".partial";
  // The disk as the install finds it: just enough room for the install, less what the kept
  // download takes.
  tools.freeSpace = [&](const fs::path&) {
    std::uintmax_t taken = 0;
    if (fs::exists(kept)) {
      for (const auto& entry : fs::directory_iterator(kept)) {
        taken += entry.file_size();
      }
    }
    return static_cast<std::uintmax_t>(need) + 1 - taken;
  };
  const std::string half = package.zip.substr(0, package.zip.size() / 2);
  for (const auto& [what, name] :
       {std::pair<const char*, std::string>{"another package's", std::string(64, 'b') + ".zip"},
        std::pair<const char*, std::string>{"this package's", *package.release.sha256 + ".zip"}}) {
    SCOPED_TRACE(what);
    fs::remove_all(root);
    fs::create_directories(kept);
    writeFile(kept / name, half);
    EXPECT_EQ(install(package.manifest), "installed");
    EXPECT_TRUE(fs::exists(versionFolder(5)));
  }
}

TEST_F(InstallTest, APackageThatArrivedWholeIsKeptUntilItsInstallSucceeds) {
  TestPackage package = publish(5);
  const fs::path kept = root / ".partial" / (*package.release.sha256 + ".zip");
  const InstallTools sound = tools;
  const auto fault = std::make_exception_ptr(std::runtime_error("the launcher was cut off"));
  // An install cut off at each step after the package arrived.
  const std::vector<std::pair<const char*, std::function<void()>>> steps{
      {"unpacking", [&] { tools.extract = [&](auto&&...) { std::rethrow_exception(fault); }; }},
      {"seal check",
       [&] { tools.checkCodeSignature = [&](auto&&...) { std::rethrow_exception(fault); }; }},
      {"flush", [&] { tools.flushTree = [&](auto&&...) { std::rethrow_exception(fault); }; }},
  };
  int requests = 0;
  for (const auto& [step, cutOff] : steps) {
    SCOPED_TRACE(step);
    fs::remove_all(root);
    tools = sound;
    cutOff();
    EXPECT_EQ(install(package.manifest), "the launcher was cut off");
    EXPECT_EQ(server.requests(package.path()), ++requests);
    EXPECT_EQ(readFile(kept), package.zip);

    // The next run checks it and goes on from there, fetching nothing.
    tools = sound;
    EXPECT_EQ(install(package.manifest), "installed");
    EXPECT_EQ(server.requests(package.path()), requests);
    EXPECT_EQ(updater().installed()->build, 5);
    EXPECT_FALSE(fs::exists(root / ".partial"));
  }

  // Kept but changed since: not the package, so downloaded afresh.
  fs::remove_all(root);
  tools.checkCodeSignature = [&](auto&&...) { std::rethrow_exception(fault); };
  EXPECT_EQ(install(package.manifest), "the launcher was cut off");
  std::string changed = package.zip;
  changed[changed.size() / 2] ^= 1;
  writeFile(kept, changed);
  tools = sound;
  EXPECT_EQ(install(package.manifest), "installed");
  EXPECT_EQ(server.requests(package.path()), requests + 2);
}

TEST_F(InstallTest, StateFileFailureAfterTheMoveTakesTheNewFolderBack) {
  TestPackage five = publish(5);
  TestPackage six = publish(6);
  ASSERT_EQ(install(five.manifest), "installed");
  auto write = tools.writeStateFile;
  tools.writeStateFile = [&](const fs::path& path, std::string_view bytes) {
    if (path.filename() == "active.json") {
      throw fs::filesystem_error("cannot replace file", path,
                                 std::make_error_code(std::errc::no_space_on_device));
    }
    write(path, bytes);
  };
  EXPECT_THAT(install(six.manifest), ::testing::HasSubstr("No space left on device"));
  EXPECT_FALSE(fs::exists(versionFolder(6)));
  EXPECT_EQ(readFile(root / "active.json"), five.manifest);
  EXPECT_EQ(readFile(root / "previous.json"), five.manifest);  // the first write had landed
  EXPECT_THAT(stages(), ::testing::IsEmpty());
}

TEST_F(InstallTest, TheVersionFolderIsOnDiskWholeBeforeActiveJsonNamesIt) {
  TestPackage five = publish(5);
  TestPackage six = publish(6);
  ASSERT_EQ(install(five.manifest), "installed");
  std::vector<std::string> steps;
  tools.writeStateFile = [&, write = tools.writeStateFile](const fs::path& path,
                                                           std::string_view bytes) {
    steps.push_back("write " + path.filename().string());
    write(path, bytes);
  };
  tools.flushTree = [&, flush = tools.flushTree](const fs::path& folder,
                                                 const std::stop_token& stop) {
    steps.emplace_back("flush");
    // The whole build, its "release.json" included, while "active.json" is still the old.
    EXPECT_NO_THROW(testing::checkBundleSignature(folder / "NewGame.app"));
    EXPECT_EQ(readFile(folder / "release.json"), six.manifest);
    EXPECT_EQ(readFile(root / "active.json"), five.manifest);
    flush(folder, stop);
  };
  ASSERT_EQ(install(six.manifest), "installed");
  const std::vector<std::string> order{"write release.json", "flush", "write previous.json",
                                       "write active.json"};
  EXPECT_EQ(steps, order);

  // The restore path flushes the folder it names too: it may come from an install killed
  // right after moving it in.
  updater().rollback();
  steps.clear();
  ASSERT_EQ(install(six.manifest), "installed");
  EXPECT_EQ(steps, std::vector<std::string>(order.begin() + 1, order.end()));

  // A failed flush is the install's failure, before anything names the new build.
  TestPackage seven = publish(7);
  tools.flushTree = [](const fs::path& folder, const std::stop_token&) {
    throw fs::filesystem_error("cannot flush", folder, std::make_error_code(std::errc::io_error));
  };
  EXPECT_THAT(install(seven.manifest), ::testing::HasSubstr("Input/output error"));
  EXPECT_EQ(readFile(root / "active.json"), six.manifest);
  EXPECT_FALSE(fs::exists(versionFolder(7)));
  EXPECT_THAT(stages(), ::testing::IsEmpty());
}

TEST_F(InstallTest, OnceActiveJsonIsReplacedTheSwitchStandsAndIsReported) {
  TestPackage five = publish(5);
  TestPackage six = publish(6);
  struct Case {
    const char* what;
    std::string failing;  // the state file whose folder flush fails after it was placed
    bool restore;         // build 6's folder is there already
    std::string outcome;
    std::int64_t active;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"active.json placed", "active.json", false, "installed", 6},
           {"active.json placed on the restore path", "active.json", true, "installed", 6},
           // Before the switch: a failure, and the new folder taken back.
           {"previous.json placed", "previous.json", false, "Input/output error", 5},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    tools = defaultInstallTools(testing::testPublisher());
    ASSERT_EQ(install(five.manifest), "installed");
    if (c.restore) {
      ASSERT_EQ(install(six.manifest), "installed");
      updater().rollback();
    }
    failFlushAfterPlacing(c.failing);
    EXPECT_THAT(install(six.manifest), ::testing::HasSubstr(c.outcome));
    EXPECT_EQ(updater().installed()->build, c.active);
    EXPECT_EQ(readFile(root / "previous.json"), five.manifest);
    // Every state file names a build that is there.
    EXPECT_TRUE(fs::exists(versionFolder(5) / "NewGame.app"));
    EXPECT_EQ(fs::exists(versionFolder(6)), c.active == 6 || c.restore);
  }
}

TEST_F(InstallTest, AnInstallOfTheActiveBuildKeepsTheRollbackTarget) {
  TestPackage five = publish(5);
  TestPackage six = publish(6);
  ASSERT_EQ(install(five.manifest), "installed");
  ASSERT_EQ(install(six.manifest), "installed");
  // A second check that found build 5 active, then got the lock after the first had
  // installed build 6.
  ASSERT_EQ(install(six.manifest), "installed");
  EXPECT_EQ(reports, std::vector<Report>{Report("已恢复此版本", 1.0)});
  EXPECT_EQ(readFile(root / "previous.json"), five.manifest);
  EXPECT_EQ(readFile(root / "active.json"), six.manifest);
  EXPECT_EQ(server.requests(six.path()), 1);

  // Its folder gone, the active build is downloaded again, and still no state file changes.
  fs::remove_all(versionFolder(6));
  ASSERT_EQ(install(six.manifest), "installed");
  EXPECT_EQ(server.requests(six.path()), 2);
  EXPECT_EQ(readFile(root / "previous.json"), five.manifest);
  EXPECT_EQ(readFile(root / "active.json"), six.manifest);
  updater().rollback();
  EXPECT_EQ(updater().installed()->build, 5);
}

TEST_F(InstallTest, TheNextWriterRemovesWhatKilledWritersLeft) {
  TestPackage five = publish(5);
  TestPackage six = publish(6);
  TestPackage seven = publish(7);
  ASSERT_EQ(install(five.manifest), "installed");
  ASSERT_EQ(install(six.manifest), "installed");
  const fs::path outside = work / "outside";
  fs::create_directories(outside / "kept");
  const std::set<std::string> before = namesIn(root);
  // ".partial" is the kept download, which only the download itself keeps or discards.
  const std::set<std::string> kept{".partial", ".partial-1", ".active.json.tmp-SHORT",
                                   ".active.json.tmp-abcdefghijkl", "notes.txt"};
  auto leaveBehind = [&] {
    for (const char* stage : {".stage-3F2504E0-4F89-41D3-9A0C-0305E82C3301", ".stage-x"}) {
      fs::create_directories(root / stage / "content" / "NewGame.app");
      writeFile(root / stage / "client.zip", "partial package");
      writeFile(root / stage / "content" / "NewGame.app" / "file", "unpacked");
    }
    fs::create_directory_symlink(outside, root / ".stage-link");
    writeFile(root / ".active.json.tmp-0123456789AB", "half a manifest");
    writeFile(root / ".previous.json.tmp-ZZZZZZZZZZZZ", "");
    for (const std::string& name : kept) {
      writeFile(root / name, "not ours to remove");
    }
  };
  std::set<std::string> expected = before;
  expected.insert(kept.begin(), kept.end());
  for (const char* writer : {"rollback", "restore", "full install"}) {
    SCOPED_TRACE(writer);
    leaveBehind();
    if (std::string(writer) == "rollback") {
      updater().rollback();
    } else {
      ASSERT_EQ(install(std::string(writer) == "restore" ? six.manifest : seven.manifest),
                "installed");
    }
    std::set<std::string> names = namesIn(root);
    if (std::string(writer) == "full install") {
      names.insert(".partial");  // the download has discarded the kept data of another package
    }
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(fs::exists(outside / "kept"));
  }

  // While another writer holds the lock, they may be its own: nothing is removed.
  leaveBehind();
  platform::FileLock lock;
  ASSERT_EQ(platform::FileLock::tryLock(root / "update.lock", lock),
            platform::FileLock::Outcome::locked);
  EXPECT_EQ(install(seven.manifest), kLockHeld);
  EXPECT_TRUE(fs::exists(root / ".stage-x" / "client.zip"));
  EXPECT_TRUE(fs::exists(root / ".active.json.tmp-0123456789AB"));
}

TEST_F(InstallTest, AfterAnInstallOnlyTheBuildsTheStateFilesNameAreKept) {
  std::map<std::int64_t, TestPackage> builds;
  for (std::int64_t build : {4, 5, 6, 7}) {
    builds.emplace(build, publish(build));
  }
  ASSERT_EQ(install(builds.at(4).manifest), "installed");
  ASSERT_EQ(install(builds.at(5).manifest), "installed");
  // Entries no state file can name are not the store's: only a link named as a build
  // folder goes, and never what it leads to.
  fs::create_directories(root / "versions" / "build-05");
  writeFile(root / "versions" / "notes.txt", "the player's");
  fs::create_directories(work / "elsewhere" / "game");
  fs::create_directory_symlink(work / "elsewhere", root / "versions" / "build-9");
  ASSERT_EQ(install(builds.at(6).manifest), "installed");
  const std::set<std::string> others{"build-05", "notes.txt"};
  auto expect = [&](std::set<std::string> folders) {
    folders.insert(others.begin(), others.end());
    EXPECT_EQ(namesIn(root / "versions"), folders);
  };
  expect({"build-5", "build-6"});
  EXPECT_TRUE(fs::exists(work / "elsewhere" / "game"));

  // A rollback removes nothing, not even the build it leaves; the restore path still
  // reaches that one.
  updater().rollback();
  expect({"build-5", "build-6"});
  ASSERT_EQ(install(builds.at(6).manifest), "installed");
  EXPECT_EQ(reports, std::vector<Report>{Report("已恢复此版本", 1.0)});
  expect({"build-5", "build-6"});

  // A state file that does not verify might name any folder: nothing goes. (An install of
  // the active build writes no state file, so the damaged one stays.)
  fs::create_directories(versionFolder(8));
  writeFile(root / "previous.json",
            testing::signedManifest(testing::sampleRelease(5), testing::otherKeys()));
  ASSERT_EQ(install(builds.at(6).manifest), "installed");
  expect({"build-5", "build-6", "build-8"});
  ASSERT_EQ(install(builds.at(7).manifest), "installed");
  expect({"build-6", "build-7"});
}

TEST_F(InstallTest, SymbolicLinksInsideTheRootAreRefused) {
  TestPackage five = publish(5);
  TestPackage six = publish(6);
  const fs::path outside = work / "outside";
  struct Case {
    const char* what;
    fs::path link;    // under the root
    fs::path target;  // under `outside`
  };
  for (const Case& c : std::initializer_list<Case>{
           {"versions", "versions", ""},
           {"the version folder", "versions/build-6", "build-6"},
           {"the bundle", "versions/build-6/NewGame.app", "build-6/NewGame.app"},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::remove_all(outside);
    ASSERT_EQ(install(five.manifest), "installed");
    ASSERT_EQ(install(six.manifest), "installed");
    updater().rollback();
    // What the link leads to is a whole copy of the root's folder, but outside the root.
    fs::create_directories(outside);
    fs::copy(root / "versions", outside, fs::copy_options::recursive);
    fs::remove_all(root / c.link);
    fs::create_symlink(outside / c.target, root / c.link);

    EXPECT_THAT(install(six.manifest), ::testing::HasSubstr(kLinkRefused));
    EXPECT_EQ(updater().installed()->build, 5);
    EXPECT_THAT(stages(), ::testing::IsEmpty());
    // The launch refuses the same once such a build is named.
    writeFile(root / "active.json", six.manifest);
    try {
      activeGame(updater());
      ADD_FAILURE() << "the launch went through the link";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels);
    }
  }
}

// A window closed during its check stops the install: whatever step runs ends soon with
// the stop, the stage goes, the lock is free and the active build stays, until the state
// switch begins. The steps that take long with a large build end in their midst: the
// unpacking kills its unzip processes, the seal check and the flush stop between files.
TEST_F(InstallTest, AStopRequestEndsTheInstallSoonUntilTheSwitchBegins) {
  const std::string cancelled = platform::cancelled().what();
  const InstallTools real = tools;
  // An unzip that never ends by itself; each process notes its id first.
  const fs::path pids = work / "unzip.pids";
  const platform::ZipTools slowTools{.unzip = work / "slow-unzip",
                                     .zipinfo = platform::systemZipTools().zipinfo};
  writeFile(slowTools.unzip, "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nexec sleep 30\n");
  fs::permissions(slowTools.unzip, fs::perms::owner_all);
  // Enough files for several unzip processes at once.
  std::map<std::string, std::string> manyFiles;
  for (int i = 0; i < 100; ++i) {
    manyFiles["Contents/Resources/asset-" + std::to_string(i)] = std::to_string(i);
  }
  struct Case {
    std::string moment;  // where the stop is requested
    bool present;        // the build's version folder is there already: the restore path
    bool completes;
    std::vector<std::string> ran;  // the steps whose own work came to its end
  };
  const std::vector<std::string> all{"extract", "seal check", "flush"};
  const Case cases[] = {
      {"before the install", false, false, {}},
      {"while unpacking", false, false, {}},
      {"after the extraction", false, false, {"extract"}},
      {"after the seal check", false, false, {"extract", "seal check"}},
      {"after the seal check", true, false, {"seal check"}},
      {"during the write of release.json", false, false, {"extract", "seal check"}},
      {"during the write of previous.json", false, true, all},
      {"during the write of active.json", false, true, all},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.moment + (test.present ? " of a present build" : ""));
    fs::remove_all(root);
    TestPackage four = publish(4);
    ASSERT_EQ(install(four.manifest), "installed");
    TestPackage five = publish(5, manyFiles);
    if (test.present) {
      ASSERT_EQ(install(five.manifest), "installed");
      updater().rollback();
    }
    std::stop_source source;
    std::chrono::steady_clock::time_point stopped;
    auto stopAt = [&](const std::string& moment) {
      if (moment == test.moment) {
        stopped = std::chrono::steady_clock::now();
        source.request_stop();
      }
    };
    std::vector<std::string> ran;
    tools.extract = [&](const fs::path& archive, const fs::path& content,
                        const std::vector<std::string>& names, const std::stop_token& stop) {
      if (test.moment == "while unpacking") {
        // Once the first unzip has noted its id.
        const std::jthread stopper([&] {
          for (int i = 0; i < 1000 && !(fs::exists(pids) && readFile(pids).ends_with('\n')); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          stopAt("while unpacking");
        });
        extractZip(archive, content, names, stop, slowTools);
      } else {
        real.extract(archive, content, names, stop);
      }
      ran.emplace_back("extract");
      stopAt("after the extraction");
    };
    tools.checkCodeSignature = [&](const fs::path& app, const std::stop_token& stop) {
      real.checkCodeSignature(app, stop);
      ran.emplace_back("seal check");
      stopAt("after the seal check");
    };
    tools.flushTree = [&](const fs::path& folder, const std::stop_token& stop) {
      real.flushTree(folder, stop);
      ran.emplace_back("flush");
    };
    tools.writeStateFile = [&](const fs::path& path, std::string_view bytes) {
      real.writeStateFile(path, bytes);
      stopAt("during the write of " + path.filename().string());
    };
    stopAt("before the install");
    const int requests = server.requests(five.path());

    const std::string outcome = install(five.manifest, source.get_token());
    const auto took = std::chrono::steady_clock::now() - stopped;
    tools = real;
    EXPECT_EQ(ran, test.ran);
    EXPECT_THAT(stages(), ::testing::IsEmpty());
    if (test.completes) {
      EXPECT_EQ(outcome, "installed");
      EXPECT_EQ(reports.back(), Report("安装完成", 1.0));
      EXPECT_EQ(readFile(root / "active.json"), five.manifest);
      continue;
    }
    EXPECT_EQ(outcome, cancelled);
    EXPECT_EQ(readFile(root / "active.json"), four.manifest);
    EXPECT_EQ(fs::exists(versionFolder(5)), test.present);
    const bool downloads = test.moment != "before the install" && !test.present;
    EXPECT_EQ(server.requests(five.path()) - requests, downloads ? 1 : 0);
    if (test.moment == "while unpacking") {
      // Ended at once rather than when its unzip processes would, and none is left.
      EXPECT_LT(took, std::chrono::seconds(10));
      std::istringstream started(readFile(pids));
      int count = 0;
      for (pid_t pid = 0; started >> pid; ++count) {
        EXPECT_EQ(::kill(pid, 0), -1) << "unzip " << pid << " is still there";
      }
      EXPECT_GT(count, 0);
      fs::remove(pids);
    }
    // The lock was given up: the next install goes ahead.
    EXPECT_EQ(install(five.manifest), "installed");
  }
}

TEST_F(InstallTest, VersionFolderAppearingDuringTheInstallIsNotOverwritten) {
  TestPackage five = publish(5);
  auto extract = tools.extract;
  tools.extract = [&](const fs::path& archive, const fs::path& content,
                      const std::vector<std::string>& names, const std::stop_token& stop) {
    extract(archive, content, names, stop);
    fs::create_directories(versionFolder(5) / "someone-elses");
  };
  EXPECT_EQ(install(five.manifest),
            "此版本目录已存在。为保护现有文件，请使用已安装版本或发布新的构建编号。");
  EXPECT_TRUE(fs::exists(versionFolder(5) / "someone-elses"));
  EXPECT_THAT(stages(), ::testing::IsEmpty());
}

TEST_F(InstallTest, LockFileThatIsASymbolicLinkIsRefused) {
  TestPackage five = publish(5);
  fs::create_directories(root);
  fs::create_symlink(work / "elsewhere", root / "update.lock");
  EXPECT_EQ(install(five.manifest), "无法锁定安装目录。");
  EXPECT_FALSE(fs::exists(work / "elsewhere"));
  EXPECT_EQ(server.requests(five.path()), 0);
}

TEST_F(InstallTest, LockHeldByAnotherProcessFailsAtOnce) {
  TestPackage five = publish(5);
  fs::create_directories(root);
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another launcher: take the lock, say so, hold it until the parent's end of the pipe
    // closes.
    ::close(toChild[1]);
    platform::FileLock lock;
    char ready = platform::FileLock::tryLock(root / "update.lock", lock) ==
                         platform::FileLock::Outcome::locked
                     ? 'y'
                     : 'n';
    (void)!::write(fromChild[1], &ready, 1);
    char go = 0;
    (void)!::read(toChild[0], &go, 1);
    ::_exit(0);
  }
  char ready = 0;
  ASSERT_EQ(::read(fromChild[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');
  EXPECT_EQ(install(five.manifest), kLockHeld);
  EXPECT_EQ(server.requests(five.path()), 0);
  ::close(toChild[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(toChild[0]);
  ::close(fromChild[0]);
  ::close(fromChild[1]);
  EXPECT_EQ(install(five.manifest), "installed");
}

TEST_F(InstallTest, SecondWriterInTheSameProcessFailsWhileTheFirstGoesOn) {
  TestPackage five = publish(5);
  // The first install holds its download's first progress report until the other writers
  // have tried, so it is certainly inside the lock while they do.
  std::promise<void> downloading;
  std::promise<void> othersDone;
  auto first = std::async(std::launch::async, [&] {
    bool held = false;
    updater().install(five.manifest, [&](const std::string& text, double fraction) {
      if (text == "下载新版本" && fraction > 0 && !held) {
        held = true;
        downloading.set_value();
        othersDone.get_future().wait();
      }
    });
  });
  downloading.get_future().wait();
  EXPECT_EQ(install(five.manifest), kLockHeld);
  try {
    updater().rollback();
    ADD_FAILURE() << "rollback ran";
  } catch (const UpdateFailure& failure) {
    EXPECT_EQ(failure.message(), kLockHeld);
  }
  othersDone.set_value();
  EXPECT_NO_THROW(first.get());
  EXPECT_EQ(readFile(root / "active.json"), five.manifest);
}

}  // namespace
}  // namespace brisvale

namespace brisvale {
namespace {

// Every file and link of a tree by its path, with its bytes and whether it is executable.
std::map<std::string, std::string> treeOf(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      tree[name] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      const bool executable = ::access(entry.path().c_str(), X_OK) == 0;
      tree[name] = (executable ? "x " : "- ") + readFile(entry.path());
    } else {
      tree[name] = "folder";
    }
  }
  return tree;
}

// A damaged "active.json" cannot name a build: the next install of a fresh release sets it
// aside and installs as a first install would, or by the restore path when the release's
// folder is there. "previous.json" is kept for the rollback as it was, or missing.
TEST_F(InstallTest, ADamagedActiveJsonIsSetAsideAndTheOfferedBuildInstalled) {
  TestPackage five = publish(5);
  TestPackage six = publish(6);
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Damage> damages = {
      {"garbage", [](const fs::path& p) { writeFile(p, "\x89PNG garbage"); }},
      {"truncated",
       [&](const fs::path& p) { writeFile(p, six.manifest.substr(0, six.manifest.size() / 2)); }},
      {"another key's signature",
       [](const fs::path& p) {
         writeFile(p, testing::signedManifest(testing::sampleRelease(9), testing::otherKeys()));
       }},
      {"a folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         writeFile(p / "inside", "x");
       }},
  };
  for (const Damage& damage : damages) {
    for (const bool withPrevious : {true, false}) {
      // Offered: a build whose folder is not there (first-install way), and build 5, whose
      // folder is (restore path); both lower than the damaged file's claim of build 9.
      for (const TestPackage* offered : {&six, &five}) {
        SCOPED_TRACE(std::string(damage.name) + (withPrevious ? ", previous.json" : "") +
                     ", build " + std::to_string(offered->release.build));
        fs::remove_all(root);
        ASSERT_EQ(install(five.manifest), "installed");
        if (withPrevious) {
          writeFile(root / "previous.json", five.manifest);
        }
        // An older copy set aside is replaced by the newer one.
        writeFile(root / "active.json.damaged", "older");
        fs::remove(root / "active.json");
        damage.make(root / "active.json");
        const std::map<std::string, std::string> damaged = treeOf(root);

        server.serve(kManifestPath, Reply{.body = offered->manifest});
        // No downgrade judged against the damaged file's claim.
        ASSERT_EQ(updater().latest().release.build, offered->release.build);
        ASSERT_EQ(install(offered->manifest), "installed");
        EXPECT_EQ(readFile(root / "active.json"), offered->manifest);
        EXPECT_TRUE(fs::is_directory(versionFolder(offered->release.build)));
        const std::map<std::string, std::string> after = treeOf(root);
        for (const auto& [name, what] : damaged) {
          if (name == "active.json" || name.starts_with("active.json/")) {
            const std::string aside = "active.json.damaged" + name.substr(11);
            ASSERT_TRUE(after.contains(aside)) << aside;
            EXPECT_EQ(after.at(aside), what) << name;
          }
        }
        EXPECT_EQ(fs::exists(root / "previous.json"), withPrevious);
        EXPECT_TRUE(stages().empty());
        EXPECT_EQ(updater().installed()->build, offered->release.build);
      }
    }
  }
}

class RepairTest : public InstallTest {
 protected:
  // Repairs and returns the outcome's text or the failure's.
  std::string repair() {
    try {
      return repairText(updater().repair([](const std::string&, double) {}));
    } catch (const std::exception& error) {
      return error.what();
    }
  }
};

TEST_F(RepairTest, DamagedOrMissingFilesAreFetchedAgainAndTheSameBuildPutInPlace) {
  TestPackage five = publish(5, {{"Contents/Resources/level.dat", std::string(200'000, 'l')}});
  const fs::path bundle = versionFolder(5) / "NewGame.app";
  struct Damage {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Damage> damages = {
      {"a flipped byte",
       [&] {
         std::string bytes = readFile(bundle / "Contents/Resources/level.dat");
         bytes[1000] ^= 1;
         writeFile(bundle / "Contents/Resources/level.dat", bytes);
       }},
      {"a deleted file", [&] { fs::remove(bundle / "Contents/Resources/level.dat"); }},
      {"a truncated file", [&] { fs::resize_file(bundle / "Contents/Resources/level.dat", 10); }},
      {"a program no longer executable",
       [&] { fs::permissions(bundle / "Contents/MacOS/NewGame", fs::perms::owner_read); }},
      {"an extra file", [&] { writeFile(bundle / "Contents/stray", "x"); }},
      {"a damaged release.json", [&] { writeFile(versionFolder(5) / "release.json", "{"); }},
      {"the whole version folder", [&] { fs::remove_all(versionFolder(5)); }},
      {"a file in the version folder's place",
       [&] {
         fs::remove_all(versionFolder(5));
         writeFile(versionFolder(5), "x");
       }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    fs::remove_all(root);
    ASSERT_EQ(install(five.manifest), "installed");
    writeFile(root / "previous.json", five.manifest);
    const std::map<std::string, std::string> fresh = treeOf(root);
    damage.make();
    EXPECT_EQ(repair(), "已修复 · " + five.release.version);
    EXPECT_EQ(treeOf(root), fresh);  // the state files untouched, the tree a fresh install's
  }
}

TEST_F(RepairTest, AnIntactBuildChangesNothing) {
  TestPackage five = publish(5);
  ASSERT_EQ(install(five.manifest), "installed");
  const std::map<std::string, std::string> before = treeOf(root);
  struct stat folder {};
  ASSERT_EQ(::stat(versionFolder(5).c_str(), &folder), 0);
  // The server would fail any fetch.
  server.serve(five.path(), Reply{.status = 500});
  EXPECT_EQ(repair(), "游戏文件完好，无需修复 · " + five.release.version);
  EXPECT_EQ(treeOf(root), before);
  struct stat after {};
  ASSERT_EQ(::stat(versionFolder(5).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, folder.st_ino);
}

TEST_F(RepairTest, FailuresSayWhyAndChangeNothing) {
  EXPECT_EQ(repair(), failureMessage(FailureKind::nothingInstalled));
  EXPECT_FALSE(fs::exists(root));

  TestPackage five = publish(5);
  ASSERT_EQ(install(five.manifest), "installed");
  const fs::path program = versionFolder(5) / "NewGame.app/Contents/MacOS/NewGame";
  fs::remove(program);
  const std::map<std::string, std::string> damaged = treeOf(root);

  // The package gone from the server.
  server.serve(five.path(), Reply{.status = 404});
  EXPECT_EQ(repair(), failureMessage(FailureKind::repairPackageGone));
  std::map<std::string, std::string> after = treeOf(root);
  after.erase("versions/build-5/game.lock");  // the marker a game start makes too
  EXPECT_EQ(after, damaged);
  EXPECT_TRUE(stages().empty());

  // A game running from the folder, as its start's shared lock on the marker tells.
  serve(five);
  {
    const int marker = ::open((versionFolder(5) / "game.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(marker, 0);
    ASSERT_EQ(::flock(marker, LOCK_SH), 0);
    EXPECT_EQ(repair(), failureMessage(FailureKind::gameRunning));
    ::close(marker);
  }
  EXPECT_FALSE(fs::exists(program));

  // Another writer at work.
  platform::FileLock held;
  ASSERT_EQ(platform::FileLock::tryLock(root / "update.lock", held),
            platform::FileLock::Outcome::locked);
  EXPECT_EQ(repair(), kLockHeld);
}

TEST_F(InstallTest, AWithdrawnActiveBuildGivesWayToALowerOne) {
  TestPackage five = publish(5);
  TestPackage six = publish(6);
  ASSERT_EQ(install(five.manifest), "installed");
  ASSERT_EQ(install(six.manifest), "installed");
  // The same package of build 5, in a manifest that takes build 6 back.
  Release withdrawing = five.release;
  withdrawing.withdrawn = {6};
  const std::string manifest = testing::signedManifest(withdrawing);

  // Its folder still there: restored, not downloaded; "previous.json" names build 6.
  ASSERT_EQ(install(manifest), "installed");
  EXPECT_EQ(reports, std::vector<Report>{Report("已恢复此版本", 1.0)});
  EXPECT_EQ(server.requests(five.path()), 1);
  EXPECT_EQ(readFile(root / "active.json"), manifest);
  EXPECT_EQ(readFile(root / "previous.json"), six.manifest);

  // Its folder gone: downloaded again.
  ASSERT_EQ(install(six.manifest), "installed");
  ASSERT_EQ(install(manifest), "installed");  // restored once more, build 6 previous
  updater().rollback();
  fs::remove_all(versionFolder(5));
  ASSERT_EQ(install(manifest), "installed");
  EXPECT_EQ(server.requests(five.path()), 2);
  EXPECT_EQ(updater().installed(), withdrawing);

  // Nothing else lets a lower build through: a withdrawal of another build does not.
  Release otherWithdrawn = five.release;
  otherWithdrawn.withdrawn = {4, 7};
  ASSERT_EQ(install(six.manifest), "installed");
  EXPECT_EQ(install(testing::signedManifest(otherWithdrawn)), "已阻止版本降级。");
}

}  // namespace
}  // namespace brisvale
