#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <stop_token>
#include <utility>

#include "package/code_seal.hpp"
#include "package/download.hpp"
#include "package/file_hash.hpp"
#include "platform/cancellation.hpp"
#include "platform/file_lock.hpp"
#include "publish/seal.hpp"
#include "store/updater.hpp"
#include "support/archives.hpp"
#include "support/bundle.hpp"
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

class InstallTest : public ::testing::Test {
 protected:
  Updater updater() const { return {root, testing::testPublisher(), server.setup(), tools}; }

  // A sealed build `build` served at its package URL.
  TestPackage publish(std::int64_t build) {
    fs::path source = work / ("source-" + std::to_string(build));
    return serve(testing::packageOf(testing::makeSealedBundle(source), build, work.path()));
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
  EXPECT_NO_THROW(verifySeal(versionFolder(5) / "NewGame.app", testing::codeKeys().publicKeyPem));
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
       kPackageNotOffered},
      {"larger than announced",
       [&](TestPackage& p) {
         Release r = p.release;
         r.bytes = *r.bytes - 10;
         return testing::signedManifest(r);
       },
       kDownloadTooLarge},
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
  tools.extract = [&, extract = tools.extract](const fs::path& archive, const fs::path& content) {
    ++extractions;
    extract(archive, content);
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

TEST_F(InstallTest, AStopRequestEndsTheInstallAtItsNextStepUntilTheSwitchBegins) {
  const std::string cancelled = platform::cancelled().what();
  const InstallTools real = tools;
  struct Case {
    std::string moment;  // where the stop is requested
    bool completes;
  };
  const Case cases[] = {
      {"before the install", false},
      {"during the extraction", false},
      {"during the seal check", false},
      {"during the write of release.json", false},
      {"during the write of previous.json", true},
      {"during the write of active.json", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.moment);
    fs::remove_all(root);
    TestPackage four = publish(4);
    ASSERT_EQ(install(four.manifest), "installed");
    TestPackage five = publish(5);
    std::stop_source source;
    auto stopAt = [&](const std::string& moment) {
      if (moment == test.moment) {
        source.request_stop();
      }
    };
    tools.extract = [&](const fs::path& archive, const fs::path& content) {
      real.extract(archive, content);
      stopAt("during the extraction");
    };
    tools.checkCodeSignature = [&](const fs::path& app) {
      real.checkCodeSignature(app);
      stopAt("during the seal check");
    };
    tools.writeStateFile = [&](const fs::path& path, std::string_view bytes) {
      real.writeStateFile(path, bytes);
      stopAt("during the write of " + path.filename().string());
    };
    stopAt("before the install");
    const int requests = server.requests(five.path());

    const std::string outcome = install(five.manifest, source.get_token());
    tools = real;
    EXPECT_THAT(stages(), ::testing::IsEmpty());
    if (test.completes) {
      EXPECT_EQ(outcome, "installed");
      EXPECT_EQ(reports.back(), Report("安装完成", 1.0));
      EXPECT_EQ(readFile(root / "active.json"), five.manifest);
      continue;
    }
    EXPECT_EQ(outcome, cancelled);
    EXPECT_EQ(readFile(root / "active.json"), four.manifest);
    EXPECT_FALSE(fs::exists(versionFolder(5)));
    EXPECT_EQ(server.requests(five.path()) - requests, test.moment == "before the install" ? 0 : 1);
    // The lock was given up: the next install goes ahead.
    EXPECT_EQ(install(five.manifest), "installed");
  }
}

TEST_F(InstallTest, VersionFolderAppearingDuringTheInstallIsNotOverwritten) {
  TestPackage five = publish(5);
  auto extract = tools.extract;
  tools.extract = [&](const fs::path& archive, const fs::path& content) {
    extract(archive, content);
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
