// The chunk index of a package: everything needed to put the package together again from
// pieces, byte for byte. The bytes that are not member data (local headers, data
// descriptors, the central directory, the end records) are held in the index itself; each
// member's data is a list of content-defined chunks, each named by its length and SHA-256.
//
// The publisher writes it beside the package ("NAME.zip.cidx"); the signed manifest names
// its size and SHA-256, so once those match, the index vouches for every inline byte and
// every chunk. Until then it is data from the network, and the reader trusts none of it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/chunker.hpp"
#include "hash/sha256.hpp"

namespace brisvale {

// The largest index a launcher fetches: an index of a package of 50 GiB in 200,000 entries
// with long names stays well below it.
inline constexpr std::int64_t kLargestChunkIndex = std::int64_t{256} << 20;

struct IndexChunk {
  std::uint32_t length = 0;
  Sha256 hash{};

  bool operator==(const IndexChunk&) const = default;
};

struct IndexMember {
  std::string before;  // the package's bytes between the previous member's data and this one's
  std::uint16_t method = 0;  // the zip compression method: 0 stored, 8 deflated
  std::int64_t length = 0;   // bytes of member data, never 0: empty members are all inline
  std::vector<IndexChunk> chunks;

  bool operator==(const IndexMember&) const = default;
};

struct ChunkIndex {
  std::int64_t packageBytes = 0;
  Sha256 packageHash{};
  ChunkerParameters chunker;
  std::vector<IndexMember> members;  // in the order of their data in the package
  std::string after;                 // the bytes after the last member's data

  bool operator==(const ChunkIndex&) const = default;
};

// A chunk at its place in the package.
struct PlacedChunk {
  std::int64_t offset = 0;
  std::uint32_t length = 0;
  Sha256 hash{};
};

// Inline bytes at their place in the package.
struct PlacedBytes {
  std::int64_t offset = 0;
  std::string_view bytes;
};

// Every chunk of the index, in package order.
std::vector<PlacedChunk> placedChunks(const ChunkIndex& index);
// Every non-empty run of inline bytes, in package order; views into `index`.
std::vector<PlacedBytes> placedInlineBytes(const ChunkIndex& index);

// An index that breaks the format. what() says where.
class BadChunkIndex : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The binary form, version 1, all integers little-endian:
//   "BVCIDX" 0x00 0x01 | u64 package bytes | package SHA-256 (32) | u32 min, avg, max |
//   u32 member count | per member: u64 length + bytes before it, u16 method, u64 data
//   length, u32 chunk count, per chunk: u32 length + SHA-256 (32) | u64 length + bytes after
//   the last member.
std::string encodeChunkIndex(const ChunkIndex& index);

// Reads the binary form strictly: the exact magic, a package size the manifest could name,
// parameters usableChunker accepts, at most 200,000 members, every member's chunks summing
// to its data length with each chunk from 1 to `max` bytes and all but its last at least
// `min`, inline and member bytes together exactly the package's size, and nothing after the
// end. Counts are checked against the bytes left before anything is allocated for them.
// Throws BadChunkIndex.
ChunkIndex decodeChunkIndex(std::string_view bytes);

}  // namespace brisvale
