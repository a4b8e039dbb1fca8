#include "fetch/chunk_plan.hpp"

#include <utility>

namespace brisvale {

ChunkPlan::ChunkPlan(IndexLayout::Places places, std::int64_t packageBytes)
    : places_(std::move(places)),
      states_(places_.lengths.size(), State::toFetch),
      packageBytes_(packageBytes) {}

ChunkPlan::ChunkPlan(const std::vector<PlacedChunk>& chunks, std::int64_t packageBytes)
    : states_(chunks.size(), State::toFetch), packageBytes_(packageBytes) {
  for (const PlacedChunk& chunk : chunks) {
    places_.offsets.push_back(chunk.offset);
    places_.lengths.push_back(chunk.length);
  }
}

std::vector<std::size_t> ChunkPlan::toFetch() const {
  std::vector<std::size_t> found;
  for (std::size_t c = 0; c < size(); ++c) {
    if (states_[c] == State::toFetch) {
      found.push_back(c);
    }
  }
  return found;
}

std::vector<platform::ByteRange> ChunkPlan::ranges(std::int64_t mergeGap) const {
  std::vector<platform::ByteRange> ranges;
  // Over the states, not toFetch(): no list of every chunk is made on the way.
  for (std::size_t c = 0; c < size(); ++c) {
    if (states_[c] != State::toFetch) {
      continue;
    }
    const Chunk chunk = this->chunk(c);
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
  while (c < size() && (states_[c] == State::kept || states_[c] == State::fetched)) {
    ++c;
  }
  if (c == 0) {
    return 0;
  }
  return c == size() ? packageBytes_ : places_.offsets[c];
}

std::int64_t bytesOf(const std::vector<platform::ByteRange>& ranges) {
  std::int64_t total = 0;
  for (const platform::ByteRange& range : ranges) {
    total += range.length;
  }
  return total;
}

}  // namespace brisvale
