/*
 * Covers three publishing helpers: the package's file name taken from its URL, folders that are
 * removed again unless kept, and expiry times computed from a short span. NewFolders acts when its
 * scope ends, so those checks come after the inner blocks.
 */
#include "publish/web_root.hpp"

#include <gtest/gtest.h>

#include "publish/expiry.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// A web server decodes the request's path before it looks for the file.
TEST(WebRootTest, ThePackageFileIsNamedByTheDecodedPath) {
  // %6F is the letter o, so g%6Fod.zip names good.zip on disk.
  EXPECT_EQ(packageFileName("https://cdn.brisvale.test/releases/packages/g%6Fod.zip"), "good.zip");
  EXPECT_EQ(packageFileName("https://cdn.brisvale.test/releases/packages/build_12-preview.1.zip"),
            "build_12-preview.1.zip");
}

TEST(WebRootTest, NewFoldersAreTakenBackUnlessKept) {
  TemporaryFolder folder;
  fs::create_directory(folder / "www");
  {
    NewFolders folders;
    folders.make(folder / "www/releases/packages");
    folders.make(folder / "www/releases/preview");
    // The file makes preview non-empty, so cleaning up must leave it in place.
    testing::writeFile(folder / "www/releases/preview/kept.json", "{}");
    EXPECT_TRUE(fs::is_directory(folder / "www/releases/packages"));
  }
  // The folder that was there before and the one that is no longer empty stay.
  EXPECT_FALSE(fs::exists(folder / "www/releases/packages"));
  EXPECT_TRUE(fs::exists(folder / "www/releases/preview/kept.json"));
  {
    NewFolders folders;
    folders.make(folder / "www/releases/packages");
    // Without this call the destructor would remove the still empty packages folder, as in the
    // first block.
    folders.keep();
  }
  EXPECT_TRUE(fs::is_directory(folder / "www/releases/packages"));
}

TEST(ExpiryTest, ASpanFromNowInTheManifestsForm) {
  // The microseconds show that the result is cut to milliseconds: .123456 becomes .123.
  const Instant now = *parseInternetDate("2026-03-01T10:00:00.123456Z");
  EXPECT_EQ(expiryAfter("30d", now), "2026-03-31T10:00:00.123Z");
  EXPECT_EQ(expiryAfter("12h", now), "2026-03-01T22:00:00.123Z");
  EXPECT_EQ(expiryAfter("90m", now), "2026-03-01T11:30:00.123Z");
  // That many days is about 8,000 years, which from 2026 ends after the four-digit years.
  EXPECT_EQ(expiryAfter("2922000d", now), std::nullopt);  // beyond the year 9999
  // A span is a positive whole number without sign, leading zero or spaces, then d, h or m in
  // lower case. The last entry's 20 digits exceed 64 bits and must be refused, not wrap around.
  for (const char* wrong : {"", "d", "30", "0d", "030d", "-1d", "+1d", "1.5d", " 1d", "1d ", "1D",
                            "30s", "1w", "99999999999999999999d"}) {
    EXPECT_EQ(expiryAfter(wrong, now), std::nullopt) << wrong;
  }
}

}  // namespace
}  // namespace brisvale
