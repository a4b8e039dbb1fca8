#include "chunks/chunk_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "chunks/chunker.hpp"
#include "hash/sha256.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

using ::testing::HasSubstr;
using testing::randomBytes;

const ChunkerParameters kStandard = chunkerFor(1 << 30);

std::vector<std::string> chunksOf(const std::string& data,
                                  const ChunkerParameters& parameters = kStandard) {
  std::vector<std::string> chunks;
  std::string_view rest = data;
  while (!rest.empty()) {
    std::size_t length = chunkLength(
        std::span(reinterpret_cast<const unsigned char*>(rest.data()), rest.size()), parameters);
    chunks.emplace_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  return chunks;
}

TEST(ChunkerTest, ParametersGrowWithThePackageToKeepTheIndexSmall) {
  EXPECT_EQ(chunkerFor(1), (ChunkerParameters{16 << 10, 64 << 10, 256 << 10}));
  EXPECT_EQ(chunkerFor(std::int64_t{18} << 30), (ChunkerParameters{16 << 10, 64 << 10, 256 << 10}));
  EXPECT_EQ(chunkerFor(std::int64_t{25} << 30),
            (ChunkerParameters{32 << 10, 128 << 10, 512 << 10}));
  const ChunkerParameters largest = chunkerFor(53'687'091'199);
  EXPECT_LE(53'687'091'199 / largest.avg, 300'000);
  for (std::int64_t bytes :
       {std::int64_t{1}, std::int64_t{25} << 30, std::int64_t{53'687'091'199}}) {
    EXPECT_TRUE(usableChunker(chunkerFor(bytes))) << bytes;
  }
  EXPECT_FALSE(usableChunker({16 << 10, 48 << 10, 256 << 10}));  // not a power of two
  EXPECT_FALSE(usableChunker({64 << 10, 32 << 10, 256 << 10}));
  EXPECT_FALSE(usableChunker({16 << 10, 64 << 10, 16 << 20}));
}

TEST(ChunkerTest, CutsWithinTheLimitsAroundTheAverage) {
  const std::string data = randomBytes(32 << 20, 1);
  const std::vector<std::string> chunks = chunksOf(data);
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    ASSERT_GE(chunks[i].size(), kStandard.min) << i;
    ASSERT_LE(chunks[i].size(), kStandard.max) << i;
  }
  const double average = static_cast<double>(data.size()) / static_cast<double>(chunks.size());
  EXPECT_GT(average, kStandard.avg * 0.7);
  EXPECT_LT(average, kStandard.avg * 1.4);

  // Bytes that never cut (all equal) are cut at the maximum.
  const std::vector<std::string> flat = chunksOf(std::string(1 << 20, '\0'));
  EXPECT_EQ(flat.size(), 4u);
  EXPECT_EQ(flat.front().size(), kStandard.max);
}

TEST(ChunkerTest, AnEditMovesOnlyTheCutsNearIt) {
  const std::string data = randomBytes(8 << 20, 2);
  std::string edited = data;
  edited.insert(3 << 20, "a few inserted bytes");
  edited.erase(6 << 20, 1000);
  auto hashes = [](const std::string& bytes) {
    std::set<Sha256> set;
    for (const std::string& chunk : chunksOf(bytes)) {
      set.insert(sha256Of(chunk));
    }
    return set;
  };
  const std::set<Sha256> before = hashes(data);
  const std::set<Sha256> after = hashes(edited);
  std::size_t shared = 0;
  for (const Sha256& hash : after) {
    shared += before.count(hash);
  }
  EXPECT_GE(shared + 6, after.size());
}

TEST(ChunkerTest, AStreamReadInSmallPiecesIsCutAsAWhole) {
  const std::string data = randomBytes((3 << 20) + 12345, 3);
  std::vector<std::string> streamed;
  std::size_t position = 0;
  std::mt19937 random(7);
  cutStream(
      [&](std::span<char> buffer) {
        std::size_t size =
            std::min({buffer.size(), data.size() - position, std::size_t{1} + random() % 100'000});
        std::memcpy(buffer.data(), data.data() + position, size);
        position += size;
        return size;
      },
      kStandard, [&](std::string_view chunk) { streamed.emplace_back(chunk); });
  EXPECT_EQ(streamed, chunksOf(data));

  std::vector<std::string> none;
  cutStream([](std::span<char>) { return std::size_t{0}; }, kStandard,
            [&](std::string_view chunk) { none.emplace_back(chunk); });
  EXPECT_TRUE(none.empty());
}

TEST(ChunkerTest, CutPlacesArePartOfTheIndexFormat) {
  // Publisher and launcher must cut alike: a change of the gear table or the cut rule
  // changes these lengths and needs a new index version.
  std::vector<std::size_t> lengths;
  for (const std::string& chunk : chunksOf(randomBytes(1 << 20, 4))) {
    lengths.push_back(chunk.size());
  }
  EXPECT_THAT(lengths, ::testing::ElementsAre(67527, 89985, 74329, 105752, 105283, 93180, 73174,
                                              66058, 38091, 76063, 116186, 81623, 49777, 11548));
}

// A small valid index: two members, inline bytes around them.
ChunkIndex sampleIndex() {
  ChunkIndex index;
  index.chunker = {1 << 10, 4 << 10, 16 << 10};
  IndexMember first{.before = "local header 1", .method = 0, .length = 0};
  for (std::uint32_t length : {5000u, 1200u, 300u}) {
    first.chunks.push_back({length, sha256Of(std::to_string(length))});
    first.length += length;
  }
  IndexMember second{.before = "descriptor, local header 2", .method = 8, .length = 16384};
  second.chunks.push_back({16384, sha256Of("second")});
  index.members = {first, second};
  index.after = "central directory and end record";
  index.packageBytes =
      static_cast<std::int64_t>(first.before.size() + second.before.size() + index.after.size()) +
      first.length + second.length;
  index.packageHash = sha256Of("package");
  return index;
}

TEST(ChunkIndexTest, RoundTripsAndPlacesEveryByte) {
  const ChunkIndex index = sampleIndex();
  const std::string encoded = encodeChunkIndex(index);
  EXPECT_EQ(encoded.size(), 8 + 8 + 32 + 12 + 4 + 2 * 22 + 14 + 26 + 4 * 36 + 8 + 32);
  EXPECT_EQ(decodeChunkIndex(encoded), index);

  const std::vector<PlacedChunk> chunks = placedChunks(index);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].offset, 14);
  EXPECT_EQ(chunks[2].offset, 14 + 5000 + 1200);
  EXPECT_EQ(chunks[3].offset, 14 + 6500 + 26);
  const std::vector<PlacedBytes> inlined = placedInlineBytes(index);
  ASSERT_EQ(inlined.size(), 3u);
  EXPECT_EQ(inlined[1].offset, 14 + 6500);
  EXPECT_EQ(inlined[2].offset, index.packageBytes - 32);
  EXPECT_EQ(inlined[2].bytes, index.after);
}

TEST(ChunkIndexTest, RefusesEveryBrokenForm) {
  const std::string good = encodeChunkIndex(sampleIndex());
  auto changed = [](const std::function<void(ChunkIndex&)>& change) {
    ChunkIndex index = sampleIndex();
    change(index);
    return encodeChunkIndex(index);
  };
  auto withNumber = [&](std::size_t at, std::uint32_t value) {
    std::string bytes = good;
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return bytes;
  };
  const std::size_t memberCountAt = 8 + 8 + 32 + 12;
  struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  };
  const std::vector<Case> cases{
      {"another magic", std::string("BVCIDX\x00\x03", 8) + good.substr(8), "magic"},
      {"a byte after the end", good + "x", "after its end"},
      {"package size 0", changed([](ChunkIndex& i) { i.packageBytes = 0; }), "package size"},
      {"package larger than its parts", changed([](ChunkIndex& i) { i.packageBytes += 1; }),
       "not covered"},
      {"package smaller than its parts", changed([](ChunkIndex& i) { i.packageBytes -= 1; }),
       "past the package"},
      {"unusable chunker", changed([](ChunkIndex& i) { i.chunker.avg = 3000; }), "chunker"},
      {"a chunk above the maximum", changed([](ChunkIndex& i) {
         i.members[1].chunks[0].length = 16385;
         i.members[1].length = 16385;
         i.packageBytes += 1;
       }),
       "chunk length"},
      {"a chunk below the minimum before the last", changed([](ChunkIndex& i) {
         i.members[0].chunks[1].length = 1000;
         i.members[0].chunks[2].length = 500;
       }),
       "chunk length"},
      {"chunks longer than their member", changed([](ChunkIndex& i) {
         i.members[0].length -= 1;
         i.packageBytes -= 1;
       }),
       "more than the member"},
      {"chunks shorter than their member", changed([](ChunkIndex& i) {
         i.members[0].length += 1;
         i.packageBytes += 1;
       }),
       "less than the member"},
      {"an empty member", changed([](ChunkIndex& i) {
         i.packageBytes -= i.members[1].length;
         i.members[1].length = 0;
       }),
       "data length"},
      {"more members than the index holds", withNumber(memberCountAt, 5), "member count"},
      {"more than 200,000 members", withNumber(memberCountAt, 200'001), "200,000"},
      {"more chunks than the index holds", withNumber(memberCountAt + 4 + 8 + 14 + 2 + 8, 100'000),
       "chunk count"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { decodeChunkIndex(c.bytes); },
                ::testing::ThrowsMessage<BadChunkIndex>(HasSubstr(c.says)))
        << c.what;
  }
  for (std::size_t size = 0; size < good.size(); ++size) {
    EXPECT_THROW(decodeChunkIndex(good.substr(0, size)), BadChunkIndex) << size;
  }
}

// The sample with a recipe for its deflated member, as pack's packages have.
ChunkIndex sampleWithRecipe() {
  ChunkIndex index = sampleIndex();
  index.members[1].recipe = DeflateRecipe{9, 8, 0, 15, 40000, sha256Of("content")};
  return index;
}

TEST(ChunkIndexTest, RecipesNeedVersion2AndAreReadStrictly) {
  const ChunkIndex index = sampleWithRecipe();
  const std::string good = encodeChunkIndex(index);
  EXPECT_EQ(good[7], 2);
  EXPECT_EQ(good.size(), encodeChunkIndex(sampleIndex()).size() + 2 + 4 + 8 + 32);
  EXPECT_EQ(decodeChunkIndex(good), index);
  // Without a recipe the same index is written as version 1, which every launcher reads.
  EXPECT_EQ(encodeChunkIndex(sampleIndex())[7], 1);

  auto changed = [](const std::function<void(ChunkIndex&)>& change) {
    ChunkIndex broken = sampleWithRecipe();
    change(broken);
    return encodeChunkIndex(broken);
  };
  // The recipe's flag is the last byte of the second member's record.
  const std::size_t flagAt = good.size() - 8 - 32 - (4 + 8 + 32) - 1;
  std::string badFlag = good;
  badFlag[flagAt] = 2;
  const std::string noRecipe =
      good.substr(0, flagAt) + std::string(1, '\0') + good.substr(flagAt + 1 + 4 + 8 + 32);
  const struct {
    const char* what;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"a recipe on a stored member",
       changed([](ChunkIndex& i) { i.members[0].recipe = i.members[1].recipe; }), "not deflated"},
      {"a level zlib does not know",
       changed([](ChunkIndex& i) { i.members[1].recipe->level = 10; }), "zlib"},
      {"a window zlib does not take",
       changed([](ChunkIndex& i) { i.members[1].recipe->windowBits = 8; }), "zlib"},
      {"a strategy zlib does not know",
       changed([](ChunkIndex& i) { i.members[1].recipe->strategy = 5; }), "zlib"},
      {"a flag neither 0 nor 1", badFlag, "recipe flag"},
      {"version 2 without any recipe", noRecipe, "without any recipe"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { decodeChunkIndex(c.bytes); },
                ::testing::ThrowsMessage<BadChunkIndex>(HasSubstr(c.says)))
        << c.what;
  }
  for (std::size_t size = 0; size < good.size(); ++size) {
    EXPECT_THROW(decodeChunkIndex(good.substr(0, size)), BadChunkIndex) << size;
  }
}

TEST(ChunkIndexTest, AnIndexOfMoreChunksThanALauncherHoldsIsRefused) {
  auto withChunks = [](std::uint32_t count) {
    ChunkIndex index;
    index.chunker = {1 << 10, 4 << 10, 16 << 10};
    IndexMember& member = index.members.emplace_back();
    member.chunks.assign(count, IndexChunk{1 << 10, sha256Of("chunk")});
    member.length = std::int64_t{count} << 10;
    index.packageBytes = member.length;
    return encodeChunkIndex(index);
  };
  EXPECT_NO_THROW(decodeChunkIndex(withChunks(kMostChunks)));
  EXPECT_THAT([&] { decodeChunkIndex(withChunks(kMostChunks + 1)); },
              ::testing::ThrowsMessage<BadChunkIndex>(HasSubstr("above 1,048,576")));
}

}  // namespace
}  // namespace brisvale
