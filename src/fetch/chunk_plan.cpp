#include "fetch/chunk_plan.hpp"

#include <utility>

namespace brisvale {

ChunkPlan::ChunkPlan(std::vector<PlacedChunk> chunks, std::int64_t packageBytes)
    : chunks_(std::move(chunks)),
      states_(chunks_.size(), State::toFetch),
      packageBytes_(packageBytes) {}

std::vector<std::size_t> ChunkPlan::toFetch() const {
  std::vector<std::size_t> found;
  for (std::size_t c = 0; c < chunks_.size(); ++c) {
    if (states_[c] == State::toFetch) {
      found.push_back(c);
    }
  }
  return found;
}

std::vector<platform::ByteRange> ChunkPlan::ranges(std::int64_t mergeGap) const {
  std::vector<platform::ByteRange> ranges;
  for (std::size_t c : toFetch()) {
    const PlacedChunk& chunk = chunks_[c];
    if (!ranges.empty()) {
      platform::ByteRange& last = ranges.back();
      const std::int64_t end = last.offset + last.length;
      if (chunk.offset - end <= mergeGap &&
          chunk.offset + chunk.length - last.offset <= kLargestRequest) {
        last.length = chunk.offset + chunk.length - last.offset;
        continue;
      }
    }
    ranges.push_back({chunk.offset, chunk.length});
  }
  return ranges;
}

std::int64_t ChunkPlan::verifiedPrefix() const {
  std::size_t c = 0;
  while (c < chunks_.size() && (states_[c] == State::kept || states_[c] == State::fetched)) {
    ++c;
  }
  if (c == 0) {
    return 0;
  }
  return c == chunks_.size() ? packageBytes_ : chunks_[c].offset;
}

std::int64_t bytesOf(const std::vector<platform::ByteRange>& ranges) {
  std::int64_t total = 0;
  for (const platform::ByteRange& range : ranges) {
    total += range.length;
  }
  return total;
}

}  // namespace brisvale
