// The plan of a fetch by chunks: for every chunk of the package's index, where its bytes are
// to come from (kept from an earlier attempt, found in a seed, still to fetch, or fetched and
// proven), and from that the byte ranges to ask the server for and how far the kept file
// verifiably holds the package from its start. It is only bookkeeping: no disk, no network,
// no threads, so that the choices of a fetch can be checked on their own; the scans and the
// range assembly that fill it in do the work and mark what they found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chunks/chunk_index.hpp"
#include "platform/http.hpp"

namespace brisvale {

// Missing chunks this close are fetched in one range: the bytes between cost less than
// another request. A request on a kept-alive connection costs a round trip, in which that
// connection brings nothing: about the round trip times the rate each of the fetch's four
// connections gets, 400 KiB on a 40 MiB/s line with 40 ms round trips, 200 KiB at 20 ms.
// Measured on such a line (bench/run delta shared, 40 ms), small edits 160 KiB apart in
// every 4th file took 7.5 s at a 64 KiB gap and 4.9 s at this one, for 1.6 times the bytes;
// a 1 MiB gap saved no more. On loopback a request costs next to nothing and so do the
// bytes, and the gap made no difference beyond the noise of the local work.
inline constexpr std::int64_t kMergeGap = 256 << 10;
inline constexpr std::int64_t kLargestRequest = 8 << 20;

class ChunkPlan {
 public:
  enum class State : std::uint8_t {
    toFetch,  // nowhere yet: to be asked for by a range
    kept,     // the kept file holds it at its place, hashed and found right
    seeded,   // a seed file holds it, hashed as read; written to the kept file at the end
    fetched,  // received by a range and written at its place, hashed and found right
  };

  // A chunk's place in the package.
  struct Chunk {
    std::int64_t offset = 0;
    std::uint32_t length = 0;
  };

  // Every chunk starts as one to fetch. `places` in package order, as an index's layout
  // gives them; `packageBytes` the package's size. Only the places are held, about twelve
  // bytes a chunk: the hashes stay in the index.
  ChunkPlan(IndexLayout::Places places, std::int64_t packageBytes);
  // The same from chunks placed as placedChunks gives them.
  ChunkPlan(const std::vector<PlacedChunk>& chunks, std::int64_t packageBytes);

  std::size_t size() const { return places_.lengths.size(); }
  Chunk chunk(std::size_t c) const { return {places_.offsets[c], places_.lengths[c]}; }
  State state(std::size_t c) const { return states_[c]; }
  void mark(std::size_t c, State state) { states_[c] = state; }

  // The chunks still to fetch, in package order.
  std::vector<std::size_t> toFetch() const;

  // The ranges to request for the chunks still to fetch, in package order: a chunk joins the
  // range before it when the gap between them is at most `mergeGap` and the range then spans
  // at most kLargestRequest.
  std::vector<platform::ByteRange> ranges(std::int64_t mergeGap = kMergeGap) const;

  // The end of the run of chunks the kept file holds, kept or fetched, from the package's
  // start on: the package's size when that is every chunk, else the offset of the first
  // chunk not held. 0 unless the run is at least one chunk, as inline bytes alone are not
  // worth a range and a hash of the result.
  std::int64_t verifiedPrefix() const;

 private:
  IndexLayout::Places places_;
  std::vector<State> states_;
  std::int64_t packageBytes_;
};

// The bytes `ranges` span.
std::int64_t bytesOf(const std::vector<platform::ByteRange>& ranges);

}  // namespace brisvale
