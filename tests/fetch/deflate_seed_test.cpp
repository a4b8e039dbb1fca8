// Deflated members of a package made by pack come from the installed build: compressed
// again from the installed file with the same content, each chunk taken only where its hash
// is right. What changed costs its own packed bytes, and little else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "chunks/chunk_index.hpp"
#include "fetch/package_fetch.hpp"
#include "hash/sha256.hpp"
#include "publish/pack.hpp"
#include "publish/package_index.hpp"
#include "support/https_server.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::randomBytes;
using testing::readFile;
using testing::Reply;
using testing::TemporaryFolder;
using testing::writeFile;

const std::string kPath = "/releases/packages/build-2.zip";
const std::string kURL = "https://cdn.brisvale.test" + kPath;

// Text that deflate shrinks but that is not all repetition: words drawn from random bytes.
std::string text(std::size_t size, std::uint64_t seed) {
  const std::string noise = randomBytes(size, seed);
  std::string out;
  out.reserve(size);
  for (char raw : noise) {
    const auto c = static_cast<unsigned char>(raw);
    out += (c % 7 == 0) ? ' ' : static_cast<char>('a' + c % 16);
  }
  return out;
}

using Files = std::map<std::string, std::string>;

class DeflateSeedTest : public ::testing::Test {
 protected:
  DeflateSeedTest() {
    installed = {
        {"Contents/MacOS/NewGame", "#!/bin/sh\necho game\n"},
        {"Contents/Info.plist", "<plist><dict><key>build</key><string>1</string></dict></plist>"},
        {"Contents/Resources/scripts.lua", text(900 << 10, 1)},
        {"Contents/Resources/level.txt", text(400 << 10, 2)},
        {"Contents/Resources/texture.bin", randomBytes(1 << 20, 3)},
    };
    write(installed, root / "installed");
  }

  static void write(const Files& files, const fs::path& folder) {
    for (const auto& [path, content] : files) {
      fs::create_directories((folder / "NewGame.app" / path).parent_path());
      writeFile(folder / "NewGame.app" / path, content);
    }
  }

  // Packs `files` as the next build, indexes it and serves both.
  void offer(const Files& files) {
    write(files, work / "next");
    const fs::path zip = work / "next.zip";
    pack(work / "next" / "NewGame.app", zip);
    package = readFile(zip);
    members = memberData(zip);
    index = makeChunkIndex(zip);
  }

  FetchReport fetch(const ChunkIndex& served) {
    const std::string indexBytes = encodeChunkIndex(served);
    server.serve(kPath, Reply{.body = package});
    server.serve(kPath + ".cidx", Reply{.body = indexBytes});
    const PackageOffer offered{
        .url = kURL,
        .bytes = static_cast<std::int64_t>(package.size()),
        .sha256 = hexOf(sha256Of(package)),
        .delta =
            PackageDelta{
                .bytes = static_cast<std::int64_t>(indexBytes.size()),
                .sha256 = hexOf(sha256Of(indexBytes)),
                .chunk_min = served.chunker.min,
                .chunk_avg = served.chunker.avg,
                .chunk_max = served.chunker.max,
            },
    };
    std::vector<SeedFile> seeds;
    for (const auto& entry : fs::recursive_directory_iterator(root / "installed")) {
      if (entry.is_regular_file()) {
        seeds.push_back({entry.path(), static_cast<std::int64_t>(entry.file_size())});
      }
    }
    const fs::path destination = root / "client.zip";
    fs::remove(destination);
    FetchReport report = fetchPackage(
        offered, destination, PackagePlaces{root / ".partial", seeds}, [](double) {},
        server.setup());
    EXPECT_EQ(readFile(destination), package);
    EXPECT_TRUE(report.byChunks);
    return report;
  }

  // The packed bytes of the members named: what an update must fetch at least.
  std::int64_t packedOf(const std::vector<std::string>& names) const {
    std::int64_t bytes = 0;
    for (const MemberData& member : members) {
      if (std::find(names.begin(), names.end(), member.name) != names.end()) {
        bytes += member.length;
      }
    }
    return bytes;
  }

  std::int64_t deflatedBytes() const {
    std::int64_t bytes = 0;
    for (const MemberData& member : members) {
      bytes += member.method == 8 ? member.length : 0;
    }
    return bytes;
  }

  TemporaryFolder work;
  TemporaryFolder root;
  HttpsServer server;
  Files installed;
  std::string package;
  std::vector<MemberData> members;
  ChunkIndex index;
};

TEST_F(DeflateSeedTest, PackRecordsAReproducibleRecipeForEachDeflatedMember) {
  offer(installed);
  int deflated = 0;
  for (const IndexMember& member : index.members) {
    if (member.method == 8) {
      ++deflated;
      ASSERT_TRUE(member.recipe.has_value());
      EXPECT_EQ(member.recipe->level, kPackDeflate.level);
      EXPECT_EQ(member.recipe->windowBits, kPackDeflate.windowBits);
    } else {
      EXPECT_FALSE(member.recipe.has_value());
    }
  }
  // The two texts and the property list; the random texture stays stored.
  EXPECT_EQ(deflated, 3);
  // The same bundle packs to the same bytes.
  pack(work / "next" / "NewGame.app", work / "again.zip");
  EXPECT_EQ(readFile(work / "again.zip"), package);
  // The index names its recipes in version 2 and reads back the same.
  const std::string encoded = encodeChunkIndex(index);
  EXPECT_EQ(encoded[7], 2);
  EXPECT_EQ(decodeChunkIndex(encoded), index);
}

TEST_F(DeflateSeedTest, AnUpdateFetchesLittleMoreThanThePackedBytesOfWhatChanged) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> changes;
  };
  Files levelChanged = installed;
  levelChanged["Contents/Resources/level.txt"].replace(200 << 10, 11, "a new line\n");
  const Case cases[] = {
      {"only the build number",
       {{"Contents/Info.plist", "<plist><dict><key>build</key><string>2</string></dict></plist>"}}},
      {"a line inside one deflated member",
       {{"Contents/Resources/level.txt", levelChanged["Contents/Resources/level.txt"]}}},
  };
  for (const Case& c : cases) {
    Files next = installed;
    std::vector<std::string> changed;
    for (const auto& [path, content] : c.changes) {
      next[path] = content;
      changed.push_back("NewGame.app/" + path);
    }
    fs::remove_all(work / "next");
    fs::remove(work / "next.zip");
    offer(next);
    const FetchReport report = fetch(index);
    const std::int64_t floor = packedOf(changed);
    const auto size = static_cast<std::int64_t>(package.size());
    EXPECT_GE(report.fetched, floor) << c.what;
    EXPECT_LE(report.fetched, floor * 3 / 2 + size / 500) << c.what;
    EXPECT_THAT(report.faults, ::testing::IsEmpty()) << c.what;
  }
}

TEST_F(DeflateSeedTest, WithoutRecipesOrWithAnotherZlibsBytesTheDeflatedMembersAreFetched) {
  Files next = installed;
  next["Contents/Info.plist"] = "<plist><dict><key>build</key><string>2</string></dict></plist>";
  offer(next);
  // A version 1 index, as earlier publishers wrote: every deflated member comes again.
  ChunkIndex withoutRecipes = index;
  for (IndexMember& member : withoutRecipes.members) {
    member.recipe.reset();
  }
  ASSERT_EQ(encodeChunkIndex(withoutRecipes)[7], 1);
  EXPECT_GE(fetch(withoutRecipes).fetched, deflatedBytes());
  // A recipe that does not make the member's bytes again, as a zlib that compresses
  // differently would: its chunks fail their hashes and are fetched, and the package is
  // still the one offered.
  ChunkIndex otherZlib = index;
  for (IndexMember& member : otherZlib.members) {
    if (member.recipe) {
      member.recipe->level = 1;
    }
  }
  EXPECT_GE(fetch(otherZlib).fetched, deflatedBytes());
}

}  // namespace
}  // namespace brisvale
