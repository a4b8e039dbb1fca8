#include "publish/pack.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <map>

#include "archive/tool_runner.hpp"
#include "publish/package_index.hpp"
#include "seal/code_seal.hpp"
#include "support/bundle.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// A packed, sealed bundle unpacked by the system's own tool still verifies: the archive
// keeps every folder (the empty one included) and the executable bit.
TEST(PackTest, PackedBundleUnpacksToTheSameSealedTree) {
  TemporaryFolder folder;
  fs::path app = testing::makeSealedBundle(folder / "in");
  pack(app, folder / "client.zip");
  EXPECT_THROW(pack(app, folder / "client.zip"), std::runtime_error);  // never replaced

  zip_t* archive = zip_open((folder / "client.zip").c_str(), ZIP_RDONLY, nullptr);
  ASSERT_NE(archive, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    names.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
  }
  zip_discard(archive);
  EXPECT_EQ(names.front(), "NewGame.app/");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "NewGame.app/Contents/Resources/empty/"),
            names.end());

  fs::create_directory(folder / "out");
  run("/usr/bin/unzip", {"-q", (folder / "client.zip").string(), "-d", (folder / "out").string()});
  EXPECT_NO_THROW(verifySeal(folder / "out" / "NewGame.app", testing::codeKeys().publicKeyPem));
}

// Already-compressed assets are stored, byte for byte the installed file, so that a patch
// can take their chunks from the installed build; text and the like are deflated.
TEST(PackTest, StoresWhatDeflateWouldNotShrink) {
  TemporaryFolder folder;
  std::string noise(300'000, '\0');
  std::uint64_t state = 1;
  for (char& c : noise) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<char>(state >> 56);
  }
  // Mostly noise, with a compressible start: judged by more than its first bytes.
  std::string mixed = std::string(10'000, 'a') + noise;
  fs::path app = testing::makeBundle(folder / "in", {{"Contents/Resources/texture.bin", noise},
                                                     {"Contents/Resources/mixed.bin", mixed},
                                                     {"Contents/Resources/empty.bin", ""}});
  pack(app, folder / "client.zip");
  std::map<std::string, std::uint16_t> methods;
  for (const MemberData& member : memberData(folder / "client.zip")) {
    methods[member.name] = member.method;
  }
  EXPECT_EQ(methods["NewGame.app/Contents/Resources/texture.bin"], 0);
  EXPECT_EQ(methods["NewGame.app/Contents/Resources/mixed.bin"], 0);
  EXPECT_EQ(methods["NewGame.app/Contents/Resources/maps/harbour.map"], 8);
}

}  // namespace
}  // namespace brisvale
