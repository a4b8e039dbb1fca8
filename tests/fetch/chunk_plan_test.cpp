#include "fetch/chunk_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvale {
namespace {

using platform::ByteRange;
using State = ChunkPlan::State;

constexpr std::int64_t kKiB = 1 << 10;
constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kPackage = 64 * kMiB;

// One letter a chunk: f to fetch, k kept, s seeded, d fetched (done).
State stateOf(char letter) {
  switch (letter) {
    case 'k':
      return State::kept;
    case 's':
      return State::seeded;
    case 'd':
      return State::fetched;
    default:
      return State::toFetch;
  }
}

struct Case {
  const char* name;
  std::vector<ByteRange> chunks;  // offset and length of each, in package order
  std::string states;
  std::vector<ByteRange> ranges;
  std::int64_t verifiedPrefix;
};

TEST(ChunkPlanTest, RangesMergeCloseChunksAndThePrefixEndsAtTheFirstChunkNotHeld) {
  const std::int64_t gap = kMergeGap;
  const std::int64_t cap = kLargestRequest;
  const Case cases[] = {
      {"nothing held: every chunk fetched, adjacent ones in one range",
       {{0, 100 * kKiB}, {100 * kKiB, 50 * kKiB}, {150 * kKiB, 30 * kKiB}},
       "fff",
       {{0, 180 * kKiB}},
       0},
      {"a gap of exactly the merge gap is bridged",
       {{0, kKiB}, {kKiB + gap, kKiB}},
       "ff",
       {{0, 2 * kKiB + gap}},
       0},
      {"one byte more is not",
       {{0, kKiB}, {kKiB + gap + 1, kKiB}},
       "ff",
       {{0, kKiB}, {kKiB + gap + 1, kKiB}},
       0},
      {"a held chunk between close ones is fetched over, not split",
       {{0, 16 * kKiB}, {16 * kKiB, 16 * kKiB}, {32 * kKiB, 16 * kKiB}},
       "fkf",
       {{0, 48 * kKiB}},
       0},
      {"a range may span exactly the largest request",
       {{0, 4 * kMiB}, {4 * kMiB, 4 * kMiB}},
       "ff",
       {{0, cap}},
       0},
      {"a chunk that would make it one byte longer starts the next",
       {{0, 4 * kMiB}, {4 * kMiB + 1, 4 * kMiB}},
       "ff",
       {{0, 4 * kMiB}, {4 * kMiB + 1, 4 * kMiB}},
       0},
      {"the cap counts from the range's start, over merged chunks",
       {{0, 3 * kMiB}, {3 * kMiB, 3 * kMiB}, {6 * kMiB, 3 * kMiB}, {9 * kMiB, 3 * kMiB}},
       "ffff",
       {{0, 6 * kMiB}, {6 * kMiB, 6 * kMiB}},
       0},
      {"kept and fetched chunks make the prefix; inline bytes between them count",
       {{10, 100}, {120, 100}, {230, 100}, {400, 100}},
       "kdff",
       {{230, 270}},
       230},
      {"a seeded chunk is not in the kept file yet: the prefix stops before it",
       {{0, 100}, {100, 100}, {200, 100}, {300, 100}},
       "ksdk",
       {},
       100},
      {"a held chunk after a gap does not extend the prefix",
       {{0, 100}, {100, 100}, {200, 100}},
       "kfk",
       {{100, 100}},
       100},
      {"nothing from the start on: no prefix", {{0, 100}, {100, 100}}, "fk", {{0, 100}}, 0},
      {"every chunk held: the prefix is the whole package, inline bytes after the last included",
       {{0, 100}, {100, 100}},
       "dk",
       {},
       kPackage},
      {"no chunks at all: inline bytes alone are no prefix", {}, "", {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<PlacedChunk> chunks;
    for (const ByteRange& chunk : c.chunks) {
      chunks.push_back({chunk.offset, static_cast<std::uint32_t>(chunk.length), {}});
    }
    ChunkPlan plan(chunks, kPackage);
    ASSERT_EQ(plan.size(), c.states.size()) << c.name;
    std::vector<std::size_t> toFetch;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan.state(i), State::toFetch) << c.name << ": every chunk starts to be fetched";
      plan.mark(i, stateOf(c.states[i]));
      EXPECT_EQ(plan.state(i), stateOf(c.states[i])) << c.name;
      if (c.states[i] == 'f') {
        toFetch.push_back(i);
      }
    }
    EXPECT_EQ(plan.toFetch(), toFetch) << c.name;
    EXPECT_EQ(plan.ranges(), c.ranges) << c.name;
    EXPECT_EQ(plan.verifiedPrefix(), c.verifiedPrefix) << c.name;
  }
}

TEST(ChunkPlanTest, FetchedChunksLeaveTheRangesOfALaterRound) {
  // A chunk that arrived wrong stays to be fetched, alone in the round after.
  ChunkPlan plan({{0, 100, {}}, {100, 100, {}}, {200, 100, {}}}, 300);
  EXPECT_EQ(plan.ranges(), (std::vector<ByteRange>{{0, 300}}));
  EXPECT_EQ(bytesOf(plan.ranges()), 300);
  plan.mark(0, State::fetched);
  plan.mark(2, State::fetched);
  EXPECT_EQ(plan.ranges(), (std::vector<ByteRange>{{100, 100}}));
  EXPECT_EQ(plan.verifiedPrefix(), 100);
  plan.mark(1, State::fetched);
  EXPECT_TRUE(plan.ranges().empty());
  EXPECT_EQ(bytesOf(plan.ranges()), 0);
  EXPECT_EQ(plan.verifiedPrefix(), 300);
}

}  // namespace
}  // namespace brisvale
