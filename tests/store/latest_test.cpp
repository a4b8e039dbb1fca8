#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manifest/fetch.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "platform/file_lock.hpp"
#include "store/updater.hpp"
#include "support/https_server.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::Reply;
using testing::sampleRelease;
using testing::signedManifest;
using testing::testPublisher;
using ::testing::ThrowsMessage;

// A signed manifest for `release`, padded with trailing white space to `size` bytes.
std::string manifestOfSize(const Release& release, std::size_t size) {
  std::string document = signedManifest(release);
  EXPECT_LE(document.size(), size);
  document.resize(size, ' ');
  return document;
}

class LatestTest : public ::testing::Test {
 protected:
  void publish(const std::string& document) {
    server.serve(kManifestPath, Reply{.body = document});
  }
  void install(const Release& release) {
    testing::writeFile(root / "active.json", signedManifest(release));
  }

  HttpsServer server;
  testing::TemporaryFolder root;
  Updater updater{root.path(), testPublisher(), server.setup()};
};

TEST_F(LatestTest, ReturnsTheVerifiedReleaseWithItsBytesAndWritesNothing) {
  Release release = sampleRelease(7);
  std::string document = manifestOfSize(release, kLargestManifest);
  publish(document);
  LatestRelease latest = updater.latest();
  EXPECT_EQ(latest.release, release);
  EXPECT_EQ(latest.document, document);
  EXPECT_TRUE(fs::is_empty(root.path()));

  // A release without a package is returned like any other.
  Release notOffered{.schema = 1,
                     .platform = "macos-arm64",
                     .build = 0,
                     .version = "0.0",
                     .available = false,
                     .expires_at = testing::expiryIn(std::chrono::hours(1)),
                     .notes = "即将推出"};
  publish(signedManifest(notOffered));
  EXPECT_EQ(updater.latest().release, notOffered);
}

TEST_F(LatestTest, RefusesWhatVerificationRefuses) {
  publish(manifestOfSize(sampleRelease(7), kLargestManifest + 1));
  EXPECT_THAT([&] { updater.latest(); },
              ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::manifestTooLarge)));

  Release expired = sampleRelease(7);
  expired.expires_at = testing::expiryIn(-std::chrono::seconds(1));
  publish(signedManifest(expired));
  EXPECT_THAT([&] { updater.latest(); },
              ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::incompatible)));

  publish(signedManifest(sampleRelease(7), testing::otherKeys()));
  EXPECT_THAT([&] { updater.latest(); },
              ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::signatureInvalid)));

  publish("not json");
  EXPECT_THROW(updater.latest(), nlohmann::json::parse_error);
}

TEST_F(LatestTest, BlocksOnlyADowngrade) {
  struct Case {
    std::int64_t published;
    bool returned;
  };
  Release installed = sampleRelease(12);
  // The installed manifest's own expiry does not matter.
  installed.expires_at = "2020-01-01T00:00:00.000Z";
  install(installed);
  for (Case c : {Case{11, false}, Case{12, true}, Case{13, true}, Case{0, false}}) {
    publish(signedManifest(sampleRelease(c.published)));
    if (c.returned) {
      EXPECT_EQ(updater.latest().release.build, c.published);
    } else {
      EXPECT_THAT([&] { updater.latest(); },
                  ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::downgradeBlocked)))
          << c.published;
    }
  }
}

TEST_F(LatestTest, AKeptDownloadGoesWhenTheOfferLeavesNothingToInstall) {
  Release withdrawn = sampleRelease(12);
  withdrawn.available = false;
  const fs::path kept = root / ".partial";
  struct Case {
    const char* what;
    Release installed;
    Release offered;
    bool keptAfter;
  };
  for (const Case& c :
       {Case{"another build offered", sampleRelease(11), sampleRelease(12), true},
        Case{"the installed build offered", sampleRelease(12), sampleRelease(12), false},
        Case{"the offer withdrawn", sampleRelease(11), withdrawn, false}}) {
    SCOPED_TRACE(c.what);
    install(c.installed);
    fs::create_directories(kept);
    testing::writeFile(kept / (std::string(64, 'a') + ".zip"), "part of a package");
    publish(signedManifest(c.offered));
    EXPECT_EQ(updater.latest().release, c.offered);
    EXPECT_EQ(fs::exists(kept), c.keptAfter);
  }
  // While a writer holds the update lock, the kept download may be its own.
  platform::FileLock lock;
  ASSERT_EQ(platform::FileLock::tryLock(root / "update.lock", lock),
            platform::FileLock::Outcome::locked);
  fs::create_directories(kept);
  testing::writeFile(kept / (std::string(64, 'a') + ".zip"), "part of a package");
  publish(signedManifest(withdrawn));
  updater.latest();
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(LatestTest, WithNothingInstalledAnyBuildIsReturned) {
  for (std::int64_t build : {0, 1, 12}) {
    publish(signedManifest(sampleRelease(build)));
    EXPECT_EQ(updater.latest().release.build, build);
  }
}

// A damaged "active.json" names no build to refuse a lower one against: the publisher's
// current signed release is returned for the install that sets the file aside.
TEST_F(LatestTest, ADamagedInstalledManifestRefusesNoBuild) {
  publish(signedManifest(sampleRelease(11)));
  for (const std::string& active :
       {signedManifest(sampleRelease(12), testing::otherKeys()), std::string("{")}) {
    testing::writeFile(root / "active.json", active);
    EXPECT_EQ(updater.latest().release.build, 11);
    EXPECT_EQ(testing::readFile(root / "active.json"), active);
  }
}

}  // namespace
}  // namespace brisvale
