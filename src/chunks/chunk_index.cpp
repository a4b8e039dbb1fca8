#include "chunks/chunk_index.hpp"

#include <algorithm>
#include <cstring>

namespace brisvale {
namespace {

constexpr char kMagic[8] = {'B', 'V', 'C', 'I', 'D', 'X', 0, 1};
constexpr std::uint32_t kMostMembers = 200'000;
constexpr std::size_t kChunkEntry = 4 + 32;
// The largest package size a manifest can name.
constexpr std::int64_t kLargestPackage = 53'687'091'199;

class Writer {
 public:
  void bytes(std::string_view value) { out_.append(value); }
  template <typename Unsigned>
  void number(Unsigned value) {
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
      out_ += static_cast<char>((value >> (8 * i)) & 0xff);
    }
  }
  void hash(const Sha256& value) {
    out_.append(reinterpret_cast<const char*>(value.data()), value.size());
  }
  void counted(std::string_view value) {
    number(static_cast<std::uint64_t>(value.size()));
    bytes(value);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes), size_(bytes.size()) {}

  std::size_t left() const { return rest_.size(); }

  std::string_view bytes(std::uint64_t count, const char* what) {
    if (count > rest_.size()) {
      fail(what, "runs past the end");
    }
    std::string_view taken = rest_.substr(0, static_cast<std::size_t>(count));
    rest_.remove_prefix(static_cast<std::size_t>(count));
    return taken;
  }

  template <typename Unsigned>
  Unsigned number(const char* what) {
    std::string_view raw = bytes(sizeof(Unsigned), what);
    Unsigned value = 0;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
      value |= static_cast<Unsigned>(static_cast<Unsigned>(static_cast<unsigned char>(raw[i]))
                                     << (8 * i));
    }
    return value;
  }

  Sha256 hash(const char* what) {
    std::string_view raw = bytes(32, what);
    Sha256 value;
    std::memcpy(value.data(), raw.data(), value.size());
    return value;
  }

  [[noreturn]] void fail(const char* what, const char* problem) const {
    throw BadChunkIndex("chunk index: " + std::string(what) + " " + problem + " at byte " +
                        std::to_string(size_ - rest_.size()));
  }

 private:
  std::string_view rest_;
  std::size_t size_;
};

}  // namespace

std::vector<PlacedChunk> placedChunks(const ChunkIndex& index) {
  std::vector<PlacedChunk> placed;
  std::int64_t offset = 0;
  for (const IndexMember& member : index.members) {
    offset += static_cast<std::int64_t>(member.before.size());
    for (const IndexChunk& chunk : member.chunks) {
      placed.push_back({offset, chunk.length, chunk.hash});
      offset += chunk.length;
    }
  }
  return placed;
}

std::vector<PlacedBytes> placedInlineBytes(const ChunkIndex& index) {
  std::vector<PlacedBytes> placed;
  std::int64_t offset = 0;
  for (const IndexMember& member : index.members) {
    if (!member.before.empty()) {
      placed.push_back({offset, member.before});
    }
    offset += static_cast<std::int64_t>(member.before.size()) + member.length;
  }
  if (!index.after.empty()) {
    placed.push_back({offset, index.after});
  }
  return placed;
}

std::string encodeChunkIndex(const ChunkIndex& index) {
  Writer out;
  out.bytes(std::string_view(kMagic, sizeof kMagic));
  out.number(static_cast<std::uint64_t>(index.packageBytes));
  out.hash(index.packageHash);
  out.number(index.chunker.min);
  out.number(index.chunker.avg);
  out.number(index.chunker.max);
  out.number(static_cast<std::uint32_t>(index.members.size()));
  for (const IndexMember& member : index.members) {
    out.counted(member.before);
    out.number(member.method);
    out.number(static_cast<std::uint64_t>(member.length));
    out.number(static_cast<std::uint32_t>(member.chunks.size()));
    for (const IndexChunk& chunk : member.chunks) {
      out.number(chunk.length);
      out.hash(chunk.hash);
    }
  }
  out.counted(index.after);
  return out.take();
}

ChunkIndex decodeChunkIndex(std::string_view bytes) {
  Reader in(bytes);
  if (in.bytes(sizeof kMagic, "magic") != std::string_view(kMagic, sizeof kMagic)) {
    in.fail("magic", "is not that of version 1");
  }
  ChunkIndex index;
  const auto packageBytes = in.number<std::uint64_t>("package size");
  if (packageBytes < 1 || packageBytes > static_cast<std::uint64_t>(kLargestPackage)) {
    in.fail("package size", "is out of range");
  }
  index.packageBytes = static_cast<std::int64_t>(packageBytes);
  index.packageHash = in.hash("package hash");
  index.chunker.min = in.number<std::uint32_t>("chunker");
  index.chunker.avg = in.number<std::uint32_t>("chunker");
  index.chunker.max = in.number<std::uint32_t>("chunker");
  if (!usableChunker(index.chunker)) {
    in.fail("chunker", "has parameters a launcher cannot use");
  }
  const auto memberCount = in.number<std::uint32_t>("member count");
  if (memberCount > kMostMembers) {
    in.fail("member count", "is above 200,000");
  }
  // Each member takes at least 22 bytes of the index and one chunk entry.
  if (memberCount > in.left() / (22 + kChunkEntry)) {
    in.fail("member count", "is more than the index holds");
  }
  index.members.reserve(memberCount);

  // Bytes of the package described so far; never above its size, so nothing overflows.
  std::int64_t covered = 0;
  auto cover = [&](std::uint64_t length, const char* what) {
    if (length > static_cast<std::uint64_t>(index.packageBytes - covered)) {
      in.fail(what, "runs past the package's size");
    }
    covered += static_cast<std::int64_t>(length);
  };
  for (std::uint32_t m = 0; m < memberCount; ++m) {
    IndexMember& member = index.members.emplace_back();
    const auto beforeLength = in.number<std::uint64_t>("inline length");
    cover(beforeLength, "inline bytes");
    member.before = in.bytes(beforeLength, "inline bytes");
    member.method = in.number<std::uint16_t>("method");
    const auto dataLength = in.number<std::uint64_t>("data length");
    if (dataLength == 0) {
      in.fail("data length", "is 0");
    }
    cover(dataLength, "member data");
    member.length = static_cast<std::int64_t>(dataLength);
    const auto chunkCount = in.number<std::uint32_t>("chunk count");
    if (chunkCount == 0 || chunkCount > in.left() / kChunkEntry) {
      in.fail("chunk count", "is 0 or more than the index holds");
    }
    member.chunks.resize(chunkCount);
    std::int64_t sum = 0;
    for (std::uint32_t c = 0; c < chunkCount; ++c) {
      IndexChunk& chunk = member.chunks[c];
      chunk.length = in.number<std::uint32_t>("chunk length");
      chunk.hash = in.hash("chunk hash");
      const bool last = c + 1 == chunkCount;
      if (chunk.length == 0 || chunk.length > index.chunker.max ||
          (!last && chunk.length < index.chunker.min)) {
        in.fail("chunk length", "is outside the chunker's limits");
      }
      sum += chunk.length;
      if (sum > member.length) {
        in.fail("chunk lengths", "add up to more than the member's data");
      }
    }
    if (sum != member.length) {
      in.fail("chunk lengths", "add up to less than the member's data");
    }
  }
  const auto afterLength = in.number<std::uint64_t>("inline length");
  cover(afterLength, "inline bytes");
  index.after = in.bytes(afterLength, "inline bytes");
  if (covered != index.packageBytes) {
    in.fail("package", "is not covered to its size");
  }
  if (in.left() != 0) {
    in.fail("index", "has bytes after its end");
  }
  return index;
}

}  // namespace brisvale
