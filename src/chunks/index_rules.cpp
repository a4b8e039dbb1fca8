#include "chunks/index_rules.hpp"

#include "hash/sha256.hpp"
#include "manifest/verify.hpp"

namespace brisvale {
namespace {

void requireMadeFor(std::int64_t indexed, const Sha256& indexedHash,
                    const ChunkerParameters& chunker, const PackageDelta& delta,
                    std::int64_t packageBytes, std::string_view packageSha256) {
  if (indexed != packageBytes || hexOf(indexedHash) != packageSha256 ||
      chunker != usableDelta(delta)) {
    throw UnusableIndex("chunk index: made for another package");
  }
}

}  // namespace

std::string chunkIndexBeside(std::string_view package) {
  return std::string(package) + kChunkIndexSuffix;
}

std::optional<ChunkerParameters> usableDelta(const PackageDelta& delta) {
  auto fits = [](std::int64_t value) { return value > 0 && value <= (std::int64_t{1} << 30); };
  if (delta.bytes < 1 || delta.bytes > kLargestChunkIndex || !isLowerHexHash(delta.sha256) ||
      !fits(delta.chunk_min) || !fits(delta.chunk_avg) || !fits(delta.chunk_max)) {
    return std::nullopt;
  }
  ChunkerParameters parameters{static_cast<std::uint32_t>(delta.chunk_min),
                               static_cast<std::uint32_t>(delta.chunk_avg),
                               static_cast<std::uint32_t>(delta.chunk_max)};
  if (!usableChunker(parameters)) {
    return std::nullopt;
  }
  return parameters;
}

ChunkIndex usableIndex(std::string_view bytes, const PackageDelta& delta, std::int64_t packageBytes,
                       std::string_view packageSha256) {
  if (static_cast<std::int64_t>(bytes.size()) != delta.bytes ||
      hexOf(sha256Of(bytes)) != delta.sha256) {
    throw UnusableIndex("chunk index: not the size and SHA-256 the release names");
  }
  ChunkIndex index;
  try {
    index = decodeChunkIndex(bytes);
  } catch (const BadChunkIndex& bad) {
    throw UnusableIndex(bad.what());
  }
  requireMadeFor(index.packageBytes, index.packageHash, index.chunker, delta, packageBytes,
                 packageSha256);
  return index;
}

void requireIndexOf(const IndexLayout& layout, const PackageDelta& delta, std::int64_t packageBytes,
                    std::string_view packageSha256) {
  requireMadeFor(layout.packageBytes, layout.packageHash, layout.chunker, delta, packageBytes,
                 packageSha256);
}

}  // namespace brisvale
