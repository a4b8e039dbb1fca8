#include "store/rollout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hash/sha256.hpp"
#include "manifest/fetch.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "store/transaction.hpp"
#include "store/update_check.hpp"
#include "store/updater.hpp"
#include "support/https_server.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HttpsServer;
using ::testing::IsEmpty;
using testing::Reply;
using testing::sampleRelease;
using testing::signedManifest;
using testing::TemporaryFolder;
using testing::testPublisher;

bool isInstallId(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(InstallIdTest, MadeOnceAndKeptWhereItIsWhole) {
  TemporaryFolder home;
  const RootLayout layout(home / "Brisvale" / "Client");  // made by the first call
  const std::string id = installId(layout);
  EXPECT_TRUE(isInstallId(id)) << id;
  EXPECT_EQ(testing::readFile(layout.installIdFile()), id);
  struct stat info {};
  ASSERT_EQ(::stat(layout.installIdFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(installId(layout), id);

  TemporaryFolder other;
  EXPECT_NE(installId(RootLayout(other.path())), id);
}

TEST(InstallIdTest, AFileThatHoldsNoIdIsReplaced) {
  const std::string upper(32, 'A');
  for (const std::string& damaged :
       {std::string(), std::string(31, 'a'), std::string(33, 'a'), upper,
        std::string(32, 'a') + "\n", std::string("not an id at all, but 32 bytes.")}) {
    TemporaryFolder root;
    const RootLayout layout(root.path());
    testing::writeFile(layout.installIdFile(), damaged);
    const std::string id = installId(layout);
    EXPECT_TRUE(isInstallId(id)) << damaged;
    EXPECT_EQ(testing::readFile(layout.installIdFile()), id);
  }
  TemporaryFolder root;
  const RootLayout layout(root.path());
  fs::create_directories(layout.installIdFile() / "inside");
  EXPECT_TRUE(isInstallId(installId(layout)));
  EXPECT_TRUE(fs::is_regular_file(layout.installIdFile()));
}

TEST(InstallIdTest, TheWritersCleanUpTakesItsLeftoversAndNeverTheId) {
  TemporaryFolder root;
  const RootLayout layout(root.path());
  const std::string id = installId(layout);
  const fs::path leftover = root / ".install-id.tmp-0123456789AB";
  testing::writeFile(leftover, "0123");
  removeLeftovers(layout);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(installId(layout), id);
}

TEST(RolloutRuleTest, DrawsBySha256OfIdAndRollout) {
  // The draws, 0 to 9,999, worked out apart from this code.
  struct Case {
    const char* id;
    const char* rollout;
    std::int64_t draw;
  };
  for (const Case& c : {Case{"00112233445566778899aabbccddeeff", "r1", 6549},
                        Case{"00112233445566778899aabbccddeeff", "r2", 8563},
                        Case{"ffffffffffffffffffffffffffffffff", "spring-2027.b", 2915}}) {
    SCOPED_TRACE(c.rollout);
    EXPECT_FALSE(inRollout(c.id, c.rollout, 0));
    EXPECT_FALSE(inRollout(c.id, c.rollout, c.draw));
    EXPECT_TRUE(inRollout(c.id, c.rollout, c.draw + 1));
    EXPECT_TRUE(inRollout(c.id, c.rollout, kFullShare));
  }
}

// A candidate manifest served beside the main one, and the updater that checks them.
class CandidateTest : public ::testing::Test {
 protected:
  static constexpr char kCandidatePath[] = "/releases/candidates/build-8.json";

  // Main release 7 naming `candidate` (its document as served) with `share`.
  static Release mainNaming(const std::string& document, std::int64_t share,
                            const std::string& rollout = "r1") {
    Release main = sampleRelease(7);
    main.candidate = ReleaseCandidate{
        .url = std::string("https://") + testing::kTestHost + kCandidatePath,
        .sha256 = hexOf(sha256Of(document)),
        .bytes = static_cast<std::int64_t>(document.size()),
        .rollout_id = rollout,
        .share = share,
    };
    return main;
  }
  void offer(const Release& main, const std::string& document) {
    server.serve(kManifestPath, Reply{.body = signedManifest(main)});
    server.serve(kCandidatePath, Reply{.body = document});
  }
  void install(const Release& release) {
    testing::writeFile(root / "active.json", signedManifest(release));
  }

  HttpsServer server;
  TemporaryFolder root;
  Updater updater{root.path(), testPublisher(), server.setup()};
  const Release eight = sampleRelease(8);
  const std::string candidate = signedManifest(eight);
};

TEST_F(CandidateTest, OfferedToTheInstallsOfItsRolloutAndToThoseRunningIt) {
  offer(mainNaming(candidate, kFullShare), candidate);
  LatestRelease latest = updater.latest();
  EXPECT_EQ(latest.release, eight);
  EXPECT_EQ(latest.document, candidate);
  EXPECT_THAT(latest.candidateNote, IsEmpty());
  EXPECT_TRUE(isInstallId(testing::readFile(root / "install-id")));

  // Share 0: no one is drawn, and no one needs the candidate manifest but those above the
  // main build.
  const Release halted = mainNaming(candidate, 0);
  offer(halted, candidate);
  EXPECT_EQ(updater.latest().release, halted);
  EXPECT_EQ(server.requests(kCandidatePath), 1);
  install(eight);
  latest = updater.latest();
  EXPECT_EQ(latest.release, eight);
  EXPECT_EQ(judgeOffer(updater, latest.release).verdict, Verdict::upToDate);

  // Drawn or not by the install's own id, as the rule says.
  fs::remove(root / "active.json");
  const std::string id = installId(updater.layout());
  for (const char* rollout : {"r1", "r2", "r3", "r4", "r5", "r6"}) {
    for (std::int64_t share : {1, 2500, 9999}) {
      offer(mainNaming(candidate, share, rollout), candidate);
      EXPECT_EQ(updater.latest().release.build, inRollout(id, rollout, share) ? 8 : 7)
          << rollout << " " << share;
    }
  }
  EXPECT_EQ(testing::readFile(root / "install-id"), id);
}

TEST_F(CandidateTest, ACandidateThatCannotBeUsedLeavesTheMainReleaseWithANote) {
  Release otherPlatform = eight;
  otherPlatform.platform = "linux-x86_64";
  const std::string otherKey = signedManifest(eight, testing::otherKeys());
  const std::string otherPlatformDocument = signedManifest(otherPlatform);
  const std::string seven = signedManifest(sampleRelease(7));
  Release withdrawing = mainNaming(candidate, kFullShare);
  withdrawing.withdrawn = {8};
  struct Case {
    const char* what;
    Release main;
    Reply served;
    const char* note;
  };
  const Case cases[] = {
      {"not found", mainNaming(candidate, kFullShare), Reply{.status = 404},
       "暂时无法读取更新信息"},
      {"another file", mainNaming(candidate, kFullShare),
       Reply{.body = signedManifest(sampleRelease(9))}, "not the one the main manifest names"},
      {"another key", mainNaming(otherKey, kFullShare), Reply{.body = otherKey},
       "发布签名无效，已停止更新。"},
      {"another platform", mainNaming(otherPlatformDocument, kFullShare),
       Reply{.body = otherPlatformDocument}, "清单不兼容或已过期"},
      {"not higher", mainNaming(seven, kFullShare), Reply{.body = seven},
       "build 7 is not higher than the main release's build 7"},
      {"withdrawn", withdrawing, Reply{.body = candidate},
       "the main manifest withdraws the candidate's build 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.serve(kManifestPath, Reply{.body = signedManifest(c.main)});
    server.serve(kCandidatePath, c.served);
    LatestRelease latest = updater.latest();
    EXPECT_EQ(latest.release, c.main);
    EXPECT_THAT(latest.candidateNote, HasSubstr(std::string("candidate https://cdn.brisvale.test") +
                                                kCandidatePath + " skipped: "));
    EXPECT_THAT(latest.candidateNote, HasSubstr(c.note));
  }
  // An install whose id cannot be made (its root is a file) is drawn by no rollout.
  testing::writeFile(root / "file", "");
  const Updater onAFile(root / "file", testPublisher(), server.setup());
  offer(mainNaming(candidate, kFullShare), candidate);
  LatestRelease latest = onAFile.latest();
  EXPECT_EQ(latest.release.build, 7);
  EXPECT_THAT(latest.candidateNote, HasSubstr("skipped"));
}

TEST_F(CandidateTest, AnInstallRunningTheCandidateIsToldWhyItCannotBeReadNotOfADowngrade) {
  install(eight);
  const Release halted = mainNaming(candidate, 0);
  server.serve(kManifestPath, Reply{.body = signedManifest(halted)});
  server.serve(kCandidatePath, Reply{.status = 404});
  EXPECT_THAT([&] { updater.latest(); }, ::testing::ThrowsMessage<UpdateFailure>(
                                             failureMessage(FailureKind::updateUnavailable)));
  server.serve(kCandidatePath, Reply{.body = signedManifest(sampleRelease(9))});
  EXPECT_THAT([&] { updater.latest(); },
              ::testing::ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::contentInvalid)));
  // Withdrawn by the main release, it gives way to the main build.
  Release withdrawing = halted;
  withdrawing.withdrawn = {8};
  offer(withdrawing, candidate);
  EXPECT_EQ(updater.latest().release, withdrawing);
}

TEST_F(CandidateTest, AWithdrawnActiveBuildAloneLetsALowerBuildThrough) {
  install(sampleRelease(9));
  Release main = sampleRelease(7);
  server.serve(kManifestPath, Reply{.body = signedManifest(main)});
  EXPECT_THROW(updater.latest(), UpdateFailure);
  main.withdrawn = {9};
  server.serve(kManifestPath, Reply{.body = signedManifest(main)});
  EXPECT_EQ(updater.latest().release, main);
  EXPECT_EQ(judgeOffer(updater, main).verdict, Verdict::install);

  // A candidate below the active build is skipped unless its own manifest withdraws it.
  Release withdrawingMain = mainNaming(candidate, kFullShare);
  withdrawingMain.withdrawn = {9};
  offer(withdrawingMain, candidate);
  LatestRelease latest = updater.latest();
  EXPECT_EQ(latest.release, withdrawingMain);
  EXPECT_THAT(latest.candidateNote, HasSubstr("lower than the active build 9"));
  Release candidateWithdrawing = sampleRelease(8);
  candidateWithdrawing.withdrawn = {9};
  const std::string document = signedManifest(candidateWithdrawing);
  offer(mainNaming(document, kFullShare), document);
  EXPECT_EQ(updater.latest().release, candidateWithdrawing);
}

TEST(WithdrawnOfferTest, ABuildWithdrawnByItsOwnManifestIsNeverInstalled) {
  Release self = sampleRelease(6);
  self.withdrawn = {6};
  const std::string five = signedManifest(sampleRelease(5));
  TemporaryFolder root;
  Updater updater(root.path(), testPublisher());
  Judgement judgement = judgeOffer(updater, self);
  EXPECT_EQ(judgement.verdict, Verdict::notesOnly);
  EXPECT_EQ(judgement.status, self.notes);
  testing::writeFile(root / "active.json", five);
  judgement = judgeOffer(updater, self);
  EXPECT_EQ(judgement.verdict, Verdict::upToDate);
  EXPECT_EQ(judgement.status, "已是最新版本 · 0.5");
  EXPECT_THROW(updater.install(signedManifest(self), [](const std::string&, double) {}),
               UpdateFailure);
  EXPECT_EQ(testing::readFile(root / "active.json"), five);
}

}  // namespace
}  // namespace brisvale
