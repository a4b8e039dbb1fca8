#include "store/updater.hpp"

#include <gtest/gtest.h>

#include "manifest/signature.hpp"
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

TEST(UpdaterTest, WithoutARootItUsesTheDefaultInstallRootAndCreatesNothing) {
  TemporaryFolder folder;
  testing::ScopedVariable home("HOME", folder.path().string());
  testing::ScopedVariable data("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(Updater(testPublisher()).root(), platform::defaultInstallRoot());
  EXPECT_EQ(Updater(testPublisher()).root(), folder / ".local/share/Brisvale/Client");
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace brisvale
