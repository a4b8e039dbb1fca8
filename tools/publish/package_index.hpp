// The publisher's half of differential downloads: where each member's data lies in a
// package, and the chunk index made from that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chunks/chunk_index.hpp"

namespace brisvale {

// A package whose layout is not the plain one a packer writes, so no index is made for it:
// what() says what is odd. The package itself may still be a good one.
class NotIndexable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where one member's data lies in the archive.
struct MemberData {
  std::string name;
  std::uint16_t method = 0;   // 0 stored, 8 deflated, ...
  std::int64_t offset = 0;    // of the first data byte, just after the local header
  std::int64_t length = 0;    // compressed size
  std::int64_t unpacked = 0;  // uncompressed size
  // The deflate parameters pack recorded in the member's kDeflateExtraField, if any.
  std::optional<DeflateRecipe> packed;
};

// The members of the zip archive at `package`, found through its central directory (Zip64
// included) and checked against their local headers, in the order of their data. Refuses,
// with NotIndexable, anything a plain single-disk archive would not hold: bytes before the
// first local header, a central directory that does not end where the end records begin,
// split or encrypted archives, members that overlap one another or the central directory,
// local headers that are missing or name another member. File errors pass up as the file
// system's own.
std::vector<MemberData> memberData(const std::filesystem::path& package);

// The chunk index of the package: its size and SHA-256, the bytes around the members'
// data inline, and each member's data cut into chunks with chunkerFor(its size). Empty
// members are left inline. A deflated member whose recorded parameters, given its inflated
// content, make its data again byte for byte with this zlib gets its recipe; others, and
// members of packages made by other tools, get none. Throws NotIndexable as memberData
// does, and for a package of more chunks than kMostChunks.
ChunkIndex makeChunkIndex(const std::filesystem::path& package);

}  // namespace brisvale
