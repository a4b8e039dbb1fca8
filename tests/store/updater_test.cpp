#include "store/updater.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "manifest/verify.hpp"
#include "platform/default_root.hpp"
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
  EXPECT_EQ(updater.activeURL(), folder / "not" / "yet" / "active.json");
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
    EXPECT_EQ(failure.message(), kSignatureInvalid);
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

TEST(DefaultInstallRootTest, FollowsTheDataHomeAndCreatesNothing) {
  TemporaryFolder folder;
  const char* savedXdg = std::getenv("XDG_DATA_HOME");
  const char* savedHome = std::getenv("HOME");
  std::string xdg = savedXdg ? savedXdg : "";
  std::string home = savedHome ? savedHome : "";

  ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  EXPECT_EQ(platform::defaultInstallRoot(), folder / "data" / "Brisvale" / "Client");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  ::setenv("HOME", folder.path().c_str(), 1);
  EXPECT_EQ(platform::defaultInstallRoot(), folder / ".local/share/Brisvale/Client");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(Updater(testPublisher()).root(), folder / ".local/share/Brisvale/Client");
  EXPECT_TRUE(fs::is_empty(folder.path()));

  savedXdg ? ::setenv("XDG_DATA_HOME", xdg.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace brisvale
