// The chunk index reader: any bytes a server hands out as a package's ".cidx".
#include "chunks/chunk_index.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "chunks/index_rules.hpp"
#include "fuzz/fuzz_target.hpp"
#include "hash/sha256.hpp"

using namespace brisvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytesOf(data, size);
  ChunkIndex index;
  try {
    index = decodeChunkIndex(bytes);
  } catch (const BadChunkIndex& bad) {
    fuzz::require(std::string_view(bad.what()).starts_with("chunk index: "),
                  "a refused index says it is the chunk index");
    return 0;
  }
  // Strict reading: one form for one index, so what was read is all there was.
  fuzz::require(encodeChunkIndex(index) == bytes, "a decoded index re-encodes to the same bytes");

  // The fetch writes every chunk and inline run at its place and the package's end: they
  // must tile it, in order, with neither gap nor overlap.
  const std::vector<PlacedChunk> chunks = placedChunks(index);
  const std::vector<PlacedBytes> inlineBytes = placedInlineBytes(index);
  std::vector<std::pair<std::int64_t, std::int64_t>> pieces;
  for (const PlacedChunk& chunk : chunks) {
    fuzz::require(chunk.length > 0 && chunk.length <= index.chunker.max,
                  "every chunk is within the chunker's limits");
    pieces.emplace_back(chunk.offset, chunk.length);
  }
  for (const PlacedBytes& run : inlineBytes) {
    fuzz::require(!run.bytes.empty(), "inline runs are not empty");
    pieces.emplace_back(run.offset, static_cast<std::int64_t>(run.bytes.size()));
  }
  std::sort(pieces.begin(), pieces.end());
  std::int64_t end = 0;
  for (const auto& [offset, length] : pieces) {
    fuzz::require(offset == end,
                  "chunks and inline bytes follow each other without gap or overlap");
    end += length;
  }
  fuzz::require(end == index.packageBytes, "chunks and inline bytes make up the package's size");

  // The index a release names by its size and hash is usable for the package it describes.
  const PackageDelta delta{
      .bytes = static_cast<std::int64_t>(bytes.size()),
      .sha256 = hexOf(sha256Of(bytes)),
      .chunk_min = index.chunker.min,
      .chunk_avg = index.chunker.avg,
      .chunk_max = index.chunker.max,
  };
  fuzz::require(usableDelta(delta).has_value() && usableIndex(bytes, delta, index.packageBytes,
                                                              hexOf(index.packageHash)) == index,
                "an index named by its size and hash is usable for its own package");
  return 0;
}
