// When a launcher may use the chunk index a release names: the rules that join the signed
// "delta" member, the index's own form and the package it is meant to describe, judged here
// once, before any of its chunks is looked for. The file's name beside the package is here
// too, so that the publisher and the launcher cannot come to spell it differently.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "chunks/chunk_index.hpp"
#include "chunks/chunker.hpp"
#include "manifest/release.hpp"

namespace brisvale {

// What is appended to the package's name, or to its address, to name its chunk index.
inline constexpr char kChunkIndexSuffix[] = ".cidx";

// The chunk index that belongs beside the package `package` (a path or a URL).
std::string chunkIndexBeside(std::string_view package);

// A chunk index that cannot be used for the package. what() says why.
class UnusableIndex : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The chunker a release's "delta" member names, when a launcher can use the member at all:
// an index of 1 byte to kLargestChunkIndex with a SHA-256 in lowercase hexadecimal, and
// chunk sizes usableChunker accepts.
std::optional<ChunkerParameters> usableDelta(const PackageDelta& delta);

// The index `bytes`, fetched for the package of `packageBytes` and `packageSha256`, when it
// is the one `delta` names (its exact size and SHA-256), reads strictly and describes that
// very package cut with the chunker `delta` names. `delta` must be usable. Throws
// UnusableIndex.
ChunkIndex usableIndex(std::string_view bytes, const PackageDelta& delta, std::int64_t packageBytes,
                       std::string_view packageSha256);

// The part of usableIndex that follows the reading: throws UnusableIndex unless `layout`
// describes the package of `packageBytes` and `packageSha256` cut with the chunker `delta`
// names. `delta` must be usable.
void requireIndexOf(const IndexLayout& layout, const PackageDelta& delta, std::int64_t packageBytes,
                    std::string_view packageSha256);

}  // namespace brisvale
