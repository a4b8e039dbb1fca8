#include "archive/extract.hpp"

#include <gtest/gtest.h>

#include <map>

#include "archive/tool_runner.hpp"
#include "archive/zip_check.hpp"
#include "manifest/update_failure.hpp"
#include "publish/pack.hpp"
#include "publish/seal.hpp"
#include "seal/code_seal.hpp"
#include "support/archives.hpp"
#include "support/bundle.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// Unpacked by several processes or by one, a sealed bundle comes out whole: every file,
// every folder (empty ones too) and the executable bit, so its seal still holds.
TEST(ExtractTest, ManyFilesOrAwkwardNamesUnpackToTheSealedTree) {
  std::map<std::string, std::string> many;
  for (int i = 0; i < 300; ++i) {
    many["Contents/Resources/pack-" + std::to_string(i % 7) + "/asset-" + std::to_string(i)] =
        std::string(static_cast<std::size_t>(i * 13), static_cast<char>('a' + i % 26));
  }
  // Enough files in one folder that it is divided among the processes by the beginnings of
  // the names: names that begin other names, neighbours that differ in a letter, a digit, a
  // point or a character of several bytes (é and è share their first byte), and deep trees.
  for (int i = 0; i < 1500; ++i) {
    const std::string n = std::to_string(i);
    const std::string kinds[] = {"asset-" + n, "Asset." + n, "é" + n, "è" + n, "中" + n + ".png"};
    many["Contents/Resources/flat/" + kinds[i % 5]] = n;
  }
  for (int i = 0; i < 200; ++i) {
    many["Contents/Resources/deep/" + std::to_string(i % 3) + "/" + std::to_string(i % 5) + "/" +
         std::to_string(i)] = std::to_string(i);
  }
  std::map<std::string, std::string> awkward = many;
  awkward["Contents/Resources/[literal]*?.txt"] = "not a pattern";
  awkward["Contents/Resources/-not-an-option"] = "not an option";
  for (const auto& files : {many, awkward}) {
    TemporaryFolder folder;
    fs::path app = testing::makeBundle(folder / "in", files);
    seal(app, testing::codeKeys().privateKeyPem);
    pack(app, folder / "client.zip");
    fs::create_directory(folder / "content");
    extractZip(folder / "client.zip", folder / "content", validateZip(folder / "client.zip"));
    EXPECT_NO_THROW(
        verifySeal(folder / "content" / "NewGame.app", testing::codeKeys().publicKeyPem))
        << files.size() << " files";
  }
}

TEST(ExtractTest, ADamagedMemberFailsTheWholeExtraction) {
  std::map<std::string, std::string> many;
  for (int i = 0; i < 100; ++i) {
    many["Contents/Resources/asset-" + std::to_string(i)] = "content " + std::to_string(i);
  }
  TemporaryFolder folder;
  fs::path app = testing::makeBundle(folder / "in", many);
  pack(app, folder / "client.zip");
  std::string zip = testing::readFile(folder / "client.zip");
  const std::string name = "NewGame.app/Contents/Resources/asset-42";
  const std::size_t local = zip.find(name);
  const std::size_t central = zip.rfind(name);
  zip[local - 30 + 14] ^= 0x55;  // the CRC, in the local and the central header
  zip[central - 46 + 16] ^= 0x55;
  testing::writeFile(folder / "damaged.zip", zip);
  fs::create_directory(folder / "content");
  try {
    extractZip(folder / "damaged.zip", folder / "content", validateZip(folder / "damaged.zip"));
    FAIL() << "extracted";
  } catch (const UpdateFailure& failure) {
    EXPECT_EQ(failure.message().rfind("安装校验失败：", 0), 0u);
    EXPECT_NE(failure.message().find("asset-42"), std::string::npos) << failure.message();
  }
}

// The check for repeated names judges the names as listed, so each must land as listed. By
// default unzip drops DEL and the byte 0xFF from a name and cuts a ";" and digits off its
// end, and all of these would have landed on "NewGame".
TEST(ExtractTest, EveryNameLandsAsTheListingShowsIt) {
  const std::vector<std::string> names{"NewGame", "New\x7FGame", "NewGame;1", "New\xFFGame"};
  for (std::size_t others : {std::size_t{0}, std::size_t{100}}) {  // one process, then several
    SCOPED_TRACE(others);
    TemporaryFolder folder;
    std::vector<testing::ZipEntry> entries;
    entries.reserve(names.size() + others);
    for (const std::string& name : names) {
      entries.push_back(testing::zipFile(name, name));
    }
    for (std::size_t i = 0; i < others; ++i) {
      entries.push_back(testing::zipFile("other-" + std::to_string(i)));
    }
    testing::writeZip(folder / "client.zip", entries);
    const std::vector<std::string> listed = validateZip(folder / "client.zip");
    ASSERT_EQ(listed.size(), entries.size());
    fs::create_directory(folder / "content");
    extractZip(folder / "client.zip", folder / "content", listed);
    for (const std::string& name : names) {
      EXPECT_EQ(testing::readFile(folder / "content" / name), name)
          << ::testing::PrintToString(name);
    }
  }
}

}  // namespace
}  // namespace brisvale
