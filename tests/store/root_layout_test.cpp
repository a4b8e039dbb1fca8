#include "store/root_layout.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace brisvale {
namespace {

namespace fs = std::filesystem;

// The names are an on-disk format: a launcher of another version reads the same root.
TEST(RootLayoutTest, NamesEveryPathOfTheRoot) {
  const fs::path root = "/home/me/Client";
  const RootLayout layout(root);
  const fs::path stage = layout.stageFolder("0F1E2D3C-4B5A-4697-8887-766554433221");
  const fs::path build42 = root / "versions" / "build-42";
  const struct {
    fs::path named;
    fs::path expected;
  } cases[] = {
      {layout.root(), root},
      {layout.updateLock(), root / "update.lock"},
      {layout.activeFile(), root / "active.json"},
      {layout.previousFile(), root / "previous.json"},
      {layout.versionsFolder(), root / "versions"},
      {layout.versionFolder(42), build42},
      {layout.versionFolder(0), root / "versions" / "build-0"},
      {layout.appBundle(42), build42 / "NewGame.app"},
      {layout.releaseFile(42), build42 / "release.json"},
      {layout.gameProgramIn(layout.appBundle(42)),
       build42 / "NewGame.app" / "Contents" / "MacOS" / "NewGame"},
      {stage, root / ".stage-0F1E2D3C-4B5A-4697-8887-766554433221"},
      {RootLayout::stagedContent(stage), stage / "content"},
      {layout.bundleIn(RootLayout::stagedContent(stage)), stage / "content" / "NewGame.app"},
      {layout.keptDownload(), root / ".partial"},
  };
  for (const auto& [named, expected] : cases) {
    EXPECT_EQ(named, expected);
  }
  EXPECT_TRUE(RootLayout::isStageFolder(stage));
  EXPECT_FALSE(RootLayout::isStageFolder(layout.keptDownload()));
  EXPECT_FALSE(RootLayout::isStageFolder(root / "stage-1"));
}

// Only what versionFolder writes reads back as a build: the install removes the version
// folders no state file names, and must leave every other name alone.
TEST(RootLayoutTest, ReadsBackOnlyTheNamesItWrites) {
  for (const std::int64_t build : {std::int64_t{0}, std::int64_t{7}, std::int64_t{1} << 40}) {
    EXPECT_EQ(RootLayout::buildOfVersionFolder(RootLayout(".").versionFolder(build).filename()),
              build);
  }
  for (const char* other : {"build-", "build-05", "build-7 ", "build-7x", "build-+7", "Build-7",
                            "build-99999999999999999999", "7", "notes.txt", ".stage-7"}) {
    EXPECT_EQ(RootLayout::buildOfVersionFolder(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace brisvale
