#include "store/update_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace brisvale {
namespace {

using testing::sampleRelease;
using testing::signedManifest;
using testing::TemporaryFolder;
using testing::testPublisher;
using testing::writeFile;

TEST(UpdateCheckTest, JudgesTheOfferAgainstTheBuildActiveNow) {
  Release notOffered = sampleRelease(6);
  notOffered.available = false;
  struct Case {
    const char* name;
    std::string active;  // "active.json", empty for none
    Release offered;
    Verdict verdict;
    std::string status;
  };
  const std::string damaged = "{}";
  std::vector<Case> cases = {
      // The active build is not even read for an offer without a package.
      {"no package", damaged, notOffered, Verdict::notesOnly, "城市环境第 6 版"},
      {"nothing installed", "", sampleRelease(5), Verdict::install, "准备安装 · 0.5"},
      {"the same build", signedManifest(sampleRelease(5)), sampleRelease(5), Verdict::upToDate,
       "已是最新版本 · 0.5"},
      {"a higher build", signedManifest(sampleRelease(5)), sampleRelease(6), Verdict::install,
       "准备安装 · 0.6"},
      {"a lower build", signedManifest(sampleRelease(6)), sampleRelease(5), Verdict::install,
       "准备安装 · 0.5"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TemporaryFolder root;
    if (!test.active.empty()) {
      writeFile(root / "active.json", test.active);
    }
    Judgement judgement = judgeOffer(Updater(root.path(), testPublisher()), test.offered);
    EXPECT_EQ(judgement.verdict, test.verdict);
    EXPECT_EQ(judgement.status, test.status);
  }

  // A damaged "active.json" names no build: the install puts the offered one in its place.
  TemporaryFolder root;
  writeFile(root / "active.json", damaged);
  EXPECT_EQ(judgeOffer(Updater(root.path(), testPublisher()), sampleRelease(5)).verdict,
            Verdict::install);
}

TEST(UpdateCheckTest, TheActiveGameStartsFromItsBundleWithOneArgument) {
  TemporaryFolder root;
  Updater updater(root.path(), testPublisher());
  EXPECT_FALSE(activeGame(updater));

  writeFile(root / "active.json", signedManifest(sampleRelease(7)));
  std::optional<GameStart> game = activeGame(updater);
  ASSERT_TRUE(game);
  EXPECT_EQ(game->bundle, root / "versions/build-7/NewGame.app");
  EXPECT_EQ(game->arguments, std::vector<std::string>{"-SaveToUserDir"});

  writeFile(root / "active.json", "");
  EXPECT_THROW(activeGame(updater), nlohmann::json::exception);
}

}  // namespace
}  // namespace brisvale
