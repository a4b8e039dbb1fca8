#include "store/updater.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "manifest/signature.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "platform/default_root.hpp"
#include "support/data_home.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::sampleRelease;
using testing::signedManifest;
using testing::TemporaryFolder;
using testing::testPublisher;

TEST(UpdaterTest, MissingRootMeansNothingInstalledAndCreatesNothing) {
  TemporaryFolder folder;
  Updater updater(folder / "not" / "yet", testPublisher());
  EXPECT_EQ(updater.installed(), std::nullopt);
  EXPECT_EQ(updater.appURL(sampleRelease(7)),
            folder / "not" / "yet" / "versions" / "build-7" / "NewGame.app");
  EXPECT_EQ(updater.appURL(sampleRelease(0)).parent_path().filename(), "build-0");
  EXPECT_EQ(updater.layout().activeFile(), folder / "not" / "yet" / "active.json");
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(UpdaterTest, ExpiredButValidActiveManifestIsInstalled) {
  TemporaryFolder root;
  Release release = sampleRelease(12);
  release.expires_at = "2020-01-01T00:00:00.000Z";
  testing::writeFile(root / "active.json", signedManifest(release));
  EXPECT_EQ(Updater(root.path(), testPublisher()).installed(), release);
}

TEST(UpdaterTest, DamagedActiveManifestFailsWithItsReason) {
  TemporaryFolder root;
  Updater updater(root.path(), testPublisher());

  testing::writeFile(root / "active.json", signedManifest(sampleRelease(), testing::otherKeys()));
  try {
    updater.installed();
    FAIL();
  } catch (const UpdateFailure& failure) {
    EXPECT_EQ(failure.message(), failureMessage(FailureKind::signatureInvalid));
  }

  testing::writeFile(root / "active.json", "");
  EXPECT_THROW(updater.installed(), nlohmann::json::parse_error);

  fs::remove(root / "active.json");
  fs::create_directory(root / "active.json");
  try {
    updater.installed();
    FAIL();
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::is_a_directory);
  }

  fs::remove(root / "active.json");
  fs::create_symlink(root / "gone.json", root / "active.json");
  EXPECT_THROW(updater.installed(), fs::filesystem_error);
}

// Whatever stands in place of a state file, every reader ends at once with an error: a FIFO
// does not stall it and a device or a huge file is not read to its end.
TEST(UpdaterTest, StateFilesAreReadAsRegularFilesAndNoFurtherThanTheSizeRule) {
  struct Kind {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string failure;  // part of the error's text
  };
  const std::vector<Kind> kinds{
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Invalid argument"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "Invalid argument"},
      {"a file of 1 GiB",
       [](const fs::path& p) {
         testing::writeFile(p, "");
         fs::resize_file(p, 1u << 30);
       },
       failureMessage(FailureKind::manifestTooLarge)},
  };
  struct Reader {
    const char* stateFile;
    void (*read)(const Updater&);
  };
  const std::vector<Reader> readers{
      {"active.json", [](const Updater& u) { (void)u.installed(); }},
      // The install sets such an "active.json" aside (install_test.cpp).
      {"previous.json", [](const Updater& u) { (void)u.previous(); }},
      {"previous.json", [](const Updater& u) { u.rollback(); }},
  };
  for (const Kind& kind : kinds) {
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(kind.what) + " as " + reader.stateFile);
      TemporaryFolder root;
      const fs::path stateFile = root / reader.stateFile;
      kind.make(stateFile);
      Updater updater(root.path(), testPublisher());
      std::future<std::string> outcome = std::async(std::launch::async, [&] {
        try {
          reader.read(updater);
        } catch (const std::exception& error) {
          return std::string(error.what());
        }
        return std::string("no failure");
      });
      if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the reader hangs";
        // A writer that comes and goes lets a reader stalled on the FIFO go on.
        ::close(::open(stateFile.c_str(), O_WRONLY | O_NONBLOCK));
      }
      EXPECT_THAT(outcome.get(), ::testing::HasSubstr(kind.failure));
    }
  }
}

TEST(UpdaterTest, WithoutARootItUsesTheDefaultInstallRootAndCreatesNothing) {
  TemporaryFolder folder;
  testing::ScopedVariable home("HOME", folder.path().string());
  testing::ScopedVariable data("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(Updater(testPublisher()).root(), platform::defaultInstallRoot());
  EXPECT_EQ(Updater(testPublisher()).root(), testing::defaultRootInHome(folder.path()));
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace brisvale
