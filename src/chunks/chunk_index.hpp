// The chunk index of a package: everything needed to put the package together again from
// pieces, byte for byte. The bytes that are not member data (local headers, data
// descriptors, the central directory, the end records) are held in the index itself; each
// member's data is a list of content-defined chunks, each named by its length and SHA-256.
// A deflated member may also name how it was compressed and the SHA-256 of what it holds
// uncompressed, so that a launcher holding that content can make the member's data again.
//
// The publisher writes it beside the package ("NAME.zip.cidx"); the signed manifest names
// its size and SHA-256, so once those match, the index vouches for every inline byte and
// every chunk. Until then it is data from the network, and the reader trusts none of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chunks/chunker.hpp"
#include "hash/sha256.hpp"

namespace brisvale {

// The largest index a launcher fetches: an index of a package of 50 GiB in 200,000 entries
// with long names stays well below it.
inline constexpr std::int64_t kLargestChunkIndex = std::int64_t{256} << 20;

// The most chunks an index may hold, all members together: what a launcher keeps of each
// chunk in memory stays within a few tens of MiB at this count. chunkerFor never comes near
// it: a package of 50 GiB in 200,000 members cut at nothing but minimum lengths makes about
// 1,020,000.
inline constexpr std::uint32_t kMostChunks = 1u << 20;

struct IndexChunk {
  std::uint32_t length = 0;
  Sha256 hash{};

  bool operator==(const IndexChunk&) const = default;
};

// How a deflated member was compressed: raw deflate (no zlib or gzip wrapper) with these
// zlib parameters, in one stream without flushes, of content of `unpacked` bytes with the
// SHA-256 `content`. The same zlib given the same content and parameters makes the same
// bytes; another one may not, which the chunk hashes then tell.
struct DeflateRecipe {
  std::uint8_t level = 0;       // 0 to 9
  std::uint8_t memLevel = 0;    // 1 to 9
  std::uint8_t strategy = 0;    // Z_DEFAULT_STRATEGY (0) to Z_FIXED (4)
  std::uint8_t windowBits = 0;  // 9 to 15
  std::int64_t unpacked = 0;
  Sha256 content{};

  bool operator==(const DeflateRecipe&) const = default;
};

struct IndexMember {
  std::string before;  // the package's bytes between the previous member's data and this one's
  std::uint16_t method = 0;  // the zip compression method: 0 stored, 8 deflated
  std::int64_t length = 0;   // bytes of member data, never 0: empty members are all inline
  std::vector<IndexChunk> chunks;
  std::optional<DeflateRecipe> recipe;  // deflated members only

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

// The binary form, all integers little-endian:
//   "BVCIDX" 0x00 VERSION | u64 package bytes | package SHA-256 (32) | u32 min, avg, max |
//   u32 member count | per member: u64 length + bytes before it, u16 method, u64 data
//   length, u32 chunk count, per chunk: u32 length + SHA-256 (32), and in version 2 a u8
//   that is 1 when a recipe follows (u8 level, memLevel, strategy, window bits, u64
//   unpacked bytes, content SHA-256 (32)), else 0 | u64 length + bytes after the last member.
// Version 2 is written when a member has a recipe, version 1 otherwise, so that an index
// without recipes stays readable by launchers that know version 1 alone.
std::string encodeChunkIndex(const ChunkIndex& index);

// Reads the binary form strictly: the exact magic of version 1 or 2, a package size the
// manifest could name, parameters usableChunker accepts, at most 200,000 members and
// kMostChunks chunks, every member's chunks summing to its data length with each chunk from
// 1 to `max` bytes and all but its last at least `min`, recipes only on deflated members
// and with parameters zlib takes, a version 2 index with at least one recipe, inline and
// member bytes together exactly the package's size, and nothing after the end. Counts are
// checked against the bytes left before anything is allocated for them. Throws
// BadChunkIndex.
ChunkIndex decodeChunkIndex(std::string_view bytes);

// Where a run of bytes lies in the index itself.
struct IndexSpan {
  std::int64_t at = 0;
  std::int64_t length = 0;
};

// What the launcher holds in memory of an index it uses: sizes and places, about 20 bytes a
// chunk and 40 a member. Inline bytes, chunk hashes and recipes stay in the index's bytes and
// are read from there when they are needed (IndexFile).
struct IndexLayout {
  struct Member {
    IndexSpan before;
    std::int64_t length = 0;
    std::int64_t chunkRecords = 0;  // where its first chunk's record lies in the index
    std::int64_t recipeAt = 0;      // where its recipe lies in the index; 0 for none
    std::uint32_t firstChunk = 0;
    std::uint16_t method = 0;
  };

  std::int64_t packageBytes = 0;
  Sha256 packageHash{};
  ChunkerParameters chunker;
  std::vector<Member> members;
  IndexSpan after;
  // By chunk, in package order: the first eight bytes of its SHA-256, enough to tell chunks
  // apart before the whole hash is read.
  std::vector<std::uint64_t> chunkKeys;
  // By chunk, in package order: its place in the package and its length. The launcher's
  // plan takes these over (IndexFile::takePlaces), so that they are held once.
  struct Places {
    std::vector<std::int64_t> offsets;
    std::vector<std::uint32_t> lengths;
  } places;

  std::size_t chunkCount() const { return chunkKeys.size(); }
  // The member whose data holds chunk `c`.
  std::size_t memberOf(std::size_t c) const;
  // The chunks of member `m`: [first, end).
  std::size_t chunksEnd(std::size_t m) const;
};

// The first eight bytes of `hash`, as a chunk's key.
std::uint64_t chunkKeyOf(const Sha256& hash);

// Reads `size` bytes of an index at `offset` into the span; returns how many it read,
// fewer only at the end.
using IndexRead = std::function<std::size_t(std::int64_t offset, std::span<char> buffer)>;

// Reads the index of `size` bytes that `read` yields as decodeChunkIndex does, in one pass
// with a bounded buffer, keeping only its layout. Throws BadChunkIndex.
IndexLayout decodeIndexLayout(const IndexRead& read, std::int64_t size);

// An index read as it is used: its layout in memory, everything else read from its bytes
// through `read` when asked for. `read` must stay valid and yield the same bytes for as long
// as the object is used; reads may come from several threads at once. Failures of `read`
// pass up.
class IndexFile {
 public:
  // Throws BadChunkIndex as decodeIndexLayout does.
  IndexFile(IndexRead read, std::int64_t size);

  const IndexLayout& layout() const { return layout_; }
  // Hands over the chunks' places, leaving the layout without them.
  IndexLayout::Places takePlaces() { return std::move(layout_.places); }
  Sha256 chunkHash(std::size_t c) const;
  std::optional<DeflateRecipe> recipe(std::size_t member) const;
  // Hands the bytes of `span` to `piece` in order, in pieces of at most 1 MiB.
  void readSpan(const IndexSpan& span, const std::function<void(std::string_view)>& piece) const;

 private:
  IndexRead read_;
  IndexLayout layout_;
};

}  // namespace brisvale
