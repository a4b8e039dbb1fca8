// A launcher built for another platform than the home one (a Linux build of the game, say)
// takes every platform fact from the publisher it is handed: the platform a release must
// name, the bundle it must name as its entry and the manifest path it fetches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manifest/fetch.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "support/https_server.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

using testing::HttpsServer;
using testing::Reply;
using ::testing::ThrowsMessage;

Publisher linuxPublisher() {
  Publisher publisher = testing::testPublisher();
  publisher.platform = TargetPlatform{.name = "linux-x86_64",
                                      .manifestPath = "/releases/preview/linux-x86_64.json",
                                      .windowLine = "Linux · x86-64",
                                      .bundle = "Game.app",
                                      .program = "Contents/MacOS/Game"};
  return publisher;
}

TEST(TargetPlatformTest, TheHomePlatformIsTheDefault) {
  const TargetPlatform home;
  EXPECT_EQ(home.name, "macos-arm64");
  EXPECT_EQ(home.manifestPath, kManifestPath);
  EXPECT_EQ(home.windowLine, "Apple 芯片 · macOS 14 及以上");
  EXPECT_EQ(home.bundle, "NewGame.app");
  EXPECT_EQ(home.program, "Contents/MacOS/NewGame");
}

TEST(TargetPlatformTest, AReleaseMustNameThePublishersPlatformAndBundle) {
  const Publisher publisher = linuxPublisher();
  Release release = testing::sampleRelease();
  // The home platform's release is another platform's here.
  EXPECT_THAT([&] { verifiedRelease(testing::signedManifest(release), publisher); },
              ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::incompatible)));
  release.platform = "linux-x86_64";
  EXPECT_THAT([&] { verifiedRelease(testing::signedManifest(release), publisher); },
              ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::contentInvalid)));
  release.entry = "Game.app";
  EXPECT_EQ(verifiedRelease(testing::signedManifest(release), publisher).entry, "Game.app");
  EXPECT_THAT([&] { verifiedRelease(testing::signedManifest(release), testing::testPublisher()); },
              ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::incompatible)));
}

TEST(TargetPlatformTest, TheManifestIsFetchedFromThePlatformsPath) {
  EXPECT_EQ(manifestURL("cdn.brisvale.test", "/releases/preview/linux-x86_64.json"),
            "https://cdn.brisvale.test/releases/preview/linux-x86_64.json");
  for (const char* path : {"", "releases/x.json", "/a b.json", "/x.json?y"}) {
    EXPECT_EQ(manifestURL("cdn.brisvale.test", path), std::nullopt) << path;
  }
  HttpsServer server;
  server.serve(kManifestPath, Reply{.body = "home"});
  server.serve("/releases/preview/linux-x86_64.json", Reply{.body = "linux"});
  EXPECT_EQ(fetchManifest(linuxPublisher(), server.setup()), "linux");
  EXPECT_EQ(server.requests(kManifestPath), 0);
}

}  // namespace
}  // namespace brisvale
