#include <gtest/gtest.h>

#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "platform/files.hpp"
#include "store/updater.hpp"
#include "support/bundle.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::sampleRelease;
using testing::signedManifest;
using testing::TemporaryFolder;
using testing::writeFile;

// A root with build 5 active and build 4 as the rollback target, both folders present.
class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::int64_t build : {4, 5}) {
      fs::path folder = root / "versions" / ("build-" + std::to_string(build));
      testing::makeBundle(folder);
      writeFile(folder / "release.json", signedManifest(sampleRelease(build)));
    }
    active = signedManifest(sampleRelease(5));
    previous = signedManifest(sampleRelease(4));
    writeFile(root / "active.json", active);
    writeFile(root / "previous.json", previous);
  }

  std::string failure() {
    try {
      updater().rollback();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "rolled back";
  }

  Updater updater() { return {root.path(), testing::testPublisher()}; }

  TemporaryFolder root;
  std::string active;
  std::string previous;
};

TEST_F(RollbackTest, PreviousBecomesActiveAndNothingElseChanges) {
  EXPECT_EQ(failure(), "rolled back");
  EXPECT_EQ(readFile(root / "active.json"), previous);
  EXPECT_EQ(readFile(root / "previous.json"), previous);
  EXPECT_TRUE(fs::exists(root / "versions/build-5/NewGame.app"));
  EXPECT_EQ(updater().installed()->build, 4);
  // Again: the same bytes once more, still nothing else.
  EXPECT_EQ(failure(), "rolled back");
  EXPECT_EQ(readFile(root / "active.json"), previous);
}

TEST_F(RollbackTest, ExpiredPreviousManifestStillRollsBack) {
  Release expired = sampleRelease(4);
  expired.expires_at = "2020-01-01T00:00:00.000Z";
  previous = signedManifest(expired);
  writeFile(root / "previous.json", previous);
  EXPECT_EQ(failure(), "rolled back");
  EXPECT_EQ(readFile(root / "active.json"), previous);
}

TEST_F(RollbackTest, FailuresChangeNothing) {
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& root);
    std::string expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"no previous.json", [](const fs::path& r) { fs::remove(r / "previous.json"); },
            "No such file or directory"},
           {"broken signature",
            [](const fs::path& r) {
              writeFile(r / "previous.json",
                        signedManifest(sampleRelease(4), testing::otherKeys()));
            },
            failureMessage(FailureKind::signatureInvalid)},
           {"previous bundle gone",
            [](const fs::path& r) { fs::remove_all(r / "versions/build-4/NewGame.app"); },
            "上一版本文件不可用。"},
           {"lock file is a symbolic link",
            [](const fs::path& r) { fs::create_symlink(r / "elsewhere", r / "update.lock"); },
            "无法锁定安装目录。"},
           {"previous version folder a dangling link",
            [](const fs::path& r) {
              fs::remove_all(r / "versions/build-4");
              fs::create_directory_symlink(r / "gone", r / "versions/build-4");
            },
            "上一版本文件不可用。"},
           {"previous bundle a dangling link",
            [](const fs::path& r) {
              fs::remove_all(r / "versions/build-4/NewGame.app");
              fs::create_directory_symlink(r / "gone", r / "versions/build-4/NewGame.app");
            },
            "上一版本文件不可用。"},
           {"previous version folder a link out of the root",
            [](const fs::path& r) {
              fs::rename(r / "versions/build-4", r / "moved-build-4");
              fs::create_directory_symlink(r / "moved-build-4", r / "versions/build-4");
            },
            "Too many levels of symbolic links"},

       }) {
    for (const auto& entry : fs::directory_iterator(root.path())) {
      fs::remove_all(entry.path());
    }
    SetUp();
    c.prepare(root.path());
    const std::string before = readFile(root / "active.json");
    std::string got = failure();
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.what << ": " << got;
    EXPECT_EQ(readFile(root / "active.json"), before) << c.what;
    EXPECT_FALSE(fs::exists(root / "elsewhere")) << c.what;
  }
}

TEST_F(RollbackTest, OnceActiveJsonIsReplacedTheRollbackStands) {
  InstallTools tools = defaultInstallTools(testing::testPublisher());
  tools.writeStateFile = [write = tools.writeStateFile](const fs::path& path,
                                                        std::string_view bytes) {
    write(path, bytes);
    throw platform::PlacedNotFlushed("cannot flush folder", path.parent_path(),
                                     std::make_error_code(std::errc::io_error));
  };
  EXPECT_NO_THROW(Updater(root.path(), testing::testPublisher(), {}, tools).rollback());
  EXPECT_EQ(readFile(root / "active.json"), previous);
}

TEST(RollbackWithoutRootTest, FailsToLockAndCreatesNothing) {
  TemporaryFolder folder;
  Updater updater(folder / "missing", testing::testPublisher());
  try {
    updater.rollback();
    FAIL();
  } catch (const UpdateFailure& failure) {
    EXPECT_EQ(failure.message(), "无法锁定安装目录。");
  }
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(RollbackTargetTest, AnyEntryCountsAndItsReleaseIsVerifiedOnAsking) {
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& root);
    bool present;
    std::string previous;  // what previous() gives, or part of its failure's text
  };
  for (const Case& c : std::initializer_list<Case>{
           {"none", [](const fs::path&) {}, false, "none"},
           {"valid",
            [](const fs::path& r) {
              writeFile(r / "previous.json", signedManifest(sampleRelease(4)));
            },
            true, "build 4"},
           {"broken signature",
            [](const fs::path& r) {
              writeFile(r / "previous.json",
                        signedManifest(sampleRelease(4), testing::otherKeys()));
            },
            true, failureMessage(FailureKind::signatureInvalid)},
           {"dangling symbolic link",
            [](const fs::path& r) { fs::create_symlink(r / "gone.json", r / "previous.json"); },
            true, "No such file or directory"},
           {"a folder", [](const fs::path& r) { fs::create_directory(r / "previous.json"); }, true,
            "Is a directory"},
       }) {
    SCOPED_TRACE(c.what);
    TemporaryFolder root;
    c.prepare(root.path());
    Updater updater(root.path(), testing::testPublisher());
    EXPECT_EQ(updater.hasPrevious(), c.present);
    std::string got;
    try {
      std::optional<Release> previous = updater.previous();
      got = previous ? "build " + std::to_string(previous->build) : "none";
    } catch (const std::exception& error) {
      got = error.what();
    }
    EXPECT_NE(got.find(c.previous), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace brisvale
