#include "chunks/chunk_index.hpp"

#include <algorithm>
#include <cstring>

namespace brisvale {
namespace {

constexpr char kMagic[7] = {'B', 'V', 'C', 'I', 'D', 'X', 0};
constexpr std::size_t kMagicSize = 8;
constexpr std::uint32_t kMostMembers = 200'000;
constexpr std::size_t kChunkEntry = 4 + 32;
constexpr std::size_t kRecipeEntry = 4 + 8 + 32;
// The largest package size a manifest can name.
constexpr std::int64_t kLargestPackage = 53'687'091'199;
constexpr std::uint16_t kDeflated = 8;
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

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

template <typename Unsigned>
Unsigned littleEndian(std::string_view raw) {
  Unsigned value = 0;
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    value |=
        static_cast<Unsigned>(static_cast<Unsigned>(static_cast<unsigned char>(raw[i])) << (8 * i));
  }
  return value;
}

Sha256 hashOf(std::string_view raw) {
  Sha256 value;
  std::memcpy(value.data(), raw.data(), value.size());
  return value;
}

// Reads the index in order through a buffer of a bounded size; inline runs, which may be
// most of an index, are stepped over, not held.
class Reader {
 public:
  Reader(const IndexRead& read, std::int64_t size) : read_(read), size_(size) {}

  std::int64_t position() const { return position_; }
  std::int64_t left() const { return size_ - position_; }

  // At most kReadPiece bytes, valid until the next call.
  std::string_view bytes(std::size_t count, const char* what) {
    if (static_cast<std::int64_t>(count) > left()) {
      fail(what, "runs past the end");
    }
    if (count > buffered_.size() - start_) {
      buffered_.erase(0, start_);
      start_ = 0;
      const std::size_t have = buffered_.size();
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(std::max(kReadPiece, count)), left()) -
          static_cast<std::int64_t>(have));
      buffered_.resize(have + want);
      const std::size_t got = read_(position_ + static_cast<std::int64_t>(have),
                                    std::span<char>(buffered_.data() + have, want));
      buffered_.resize(have + got);
      if (count > buffered_.size()) {
        fail(what, "runs past the end");
      }
    }
    std::string_view taken(buffered_.data() + start_, count);
    start_ += count;
    position_ += static_cast<std::int64_t>(count);
    return taken;
  }

  void skip(std::uint64_t count, const char* what) {
    if (count > static_cast<std::uint64_t>(left())) {
      fail(what, "runs past the end");
    }
    const std::size_t inBuffer = buffered_.size() - start_;
    if (count <= inBuffer) {
      start_ += static_cast<std::size_t>(count);
    } else {
      buffered_.clear();
      start_ = 0;
    }
    position_ += static_cast<std::int64_t>(count);
  }

  template <typename Unsigned>
  Unsigned number(const char* what) {
    return littleEndian<Unsigned>(bytes(sizeof(Unsigned), what));
  }

  Sha256 hash(const char* what) { return hashOf(bytes(32, what)); }

  [[noreturn]] void fail(const char* what, const char* problem) const {
    throw BadChunkIndex("chunk index: " + std::string(what) + " " + problem + " at byte " +
                        std::to_string(position_));
  }

 private:
  const IndexRead& read_;
  std::int64_t size_;
  std::int64_t position_ = 0;
  std::string buffered_;
  std::size_t start_ = 0;
};

bool zlibTakes(const DeflateRecipe& recipe) {
  return recipe.level <= 9 && recipe.memLevel >= 1 && recipe.memLevel <= 9 &&
         recipe.strategy <= 4 && recipe.windowBits >= 9 && recipe.windowBits <= 15 &&
         recipe.unpacked >= 0 && recipe.unpacked <= kLargestPackage * 1032;
}

DeflateRecipe recipeOf(std::string_view raw) {
  return DeflateRecipe{
      .level = static_cast<std::uint8_t>(raw[0]),
      .memLevel = static_cast<std::uint8_t>(raw[1]),
      .strategy = static_cast<std::uint8_t>(raw[2]),
      .windowBits = static_cast<std::uint8_t>(raw[3]),
      .unpacked = static_cast<std::int64_t>(littleEndian<std::uint64_t>(raw.substr(4))),
      .content = hashOf(raw.substr(12)),
  };
}

IndexRead readOf(std::string_view bytes) {
  return [bytes](std::int64_t offset, std::span<char> buffer) {
    const std::string_view part = bytes.substr(static_cast<std::size_t>(offset), buffer.size());
    std::memcpy(buffer.data(), part.data(), part.size());
    return part.size();
  };
}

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
  const bool recipes = std::any_of(index.members.begin(), index.members.end(),
                                   [](const IndexMember& member) { return member.recipe; });
  Writer out;
  out.bytes(std::string_view(kMagic, sizeof kMagic));
  out.number(static_cast<std::uint8_t>(recipes ? 2 : 1));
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
    if (recipes) {
      out.number(static_cast<std::uint8_t>(member.recipe ? 1 : 0));
      if (member.recipe) {
        out.number(member.recipe->level);
        out.number(member.recipe->memLevel);
        out.number(member.recipe->strategy);
        out.number(member.recipe->windowBits);
        out.number(static_cast<std::uint64_t>(member.recipe->unpacked));
        out.hash(member.recipe->content);
      }
    }
  }
  out.counted(index.after);
  return out.take();
}

std::size_t IndexLayout::memberOf(std::size_t c) const {
  auto next = std::upper_bound(
      members.begin(), members.end(), c,
      [](std::size_t chunk, const Member& member) { return chunk < member.firstChunk; });
  return static_cast<std::size_t>(next - members.begin()) - 1;
}

std::size_t IndexLayout::chunksEnd(std::size_t m) const {
  return m + 1 < members.size() ? members[m + 1].firstChunk : chunkCount();
}

std::uint64_t chunkKeyOf(const Sha256& hash) {
  return littleEndian<std::uint64_t>(
      std::string_view(reinterpret_cast<const char*>(hash.data()), sizeof(std::uint64_t)));
}

IndexLayout decodeIndexLayout(const IndexRead& read, std::int64_t size) {
  Reader in(read, size);
  const std::string_view magic = in.bytes(kMagicSize, "magic");
  if (magic.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic) ||
      (magic[7] != 1 && magic[7] != 2)) {
    in.fail("magic", "is not that of version 1 or 2");
  }
  const bool version2 = magic[7] == 2;
  IndexLayout index;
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
  if (memberCount > static_cast<std::uint64_t>(in.left()) / (22 + kChunkEntry)) {
    in.fail("member count", "is more than the index holds");
  }
  index.members.reserve(memberCount);
  // As many chunks as the index has room for, up to the most allowed: no vector is copied
  // while it grows, so the peak stays what the chunks need.
  const auto roomFor = static_cast<std::size_t>(
      std::min<std::int64_t>(kMostChunks, in.left() / static_cast<std::int64_t>(kChunkEntry)));
  index.chunkKeys.reserve(roomFor);
  index.places.offsets.reserve(roomFor);
  index.places.lengths.reserve(roomFor);

  // Bytes of the package described so far; never above its size, so nothing overflows.
  std::int64_t covered = 0;
  auto cover = [&](std::uint64_t length, const char* what) {
    if (length > static_cast<std::uint64_t>(index.packageBytes - covered)) {
      in.fail(what, "runs past the package's size");
    }
    covered += static_cast<std::int64_t>(length);
  };
  bool anyRecipe = false;
  for (std::uint32_t m = 0; m < memberCount; ++m) {
    IndexLayout::Member& member = index.members.emplace_back();
    const auto beforeLength = in.number<std::uint64_t>("inline length");
    const std::int64_t beforeAt = in.position();
    const std::int64_t beforeOffset = covered;
    cover(beforeLength, "inline bytes");
    in.skip(beforeLength, "inline bytes");
    member.before = {beforeAt, static_cast<std::int64_t>(beforeLength)};
    member.method = in.number<std::uint16_t>("method");
    const auto dataLength = in.number<std::uint64_t>("data length");
    if (dataLength == 0) {
      in.fail("data length", "is 0");
    }
    cover(dataLength, "member data");
    member.length = static_cast<std::int64_t>(dataLength);
    const auto chunkCount = in.number<std::uint32_t>("chunk count");
    if (chunkCount == 0 || chunkCount > static_cast<std::uint64_t>(in.left()) / kChunkEntry) {
      in.fail("chunk count", "is 0 or more than the index holds");
    }
    if (chunkCount > kMostChunks - index.chunkCount()) {
      in.fail("chunk count", "is above 1,048,576 in all");
    }
    member.firstChunk = static_cast<std::uint32_t>(index.chunkCount());
    member.chunkRecords = in.position();
    std::int64_t offset = beforeOffset + static_cast<std::int64_t>(beforeLength);
    std::int64_t sum = 0;
    for (std::uint32_t c = 0; c < chunkCount; ++c) {
      const auto length = in.number<std::uint32_t>("chunk length");
      const Sha256 hash = in.hash("chunk hash");
      const bool last = c + 1 == chunkCount;
      if (length == 0 || length > index.chunker.max || (!last && length < index.chunker.min)) {
        in.fail("chunk length", "is outside the chunker's limits");
      }
      sum += length;
      if (sum > member.length) {
        in.fail("chunk lengths", "add up to more than the member's data");
      }
      index.places.offsets.push_back(offset);
      index.places.lengths.push_back(length);
      index.chunkKeys.push_back(chunkKeyOf(hash));
      offset += length;
    }
    if (sum != member.length) {
      in.fail("chunk lengths", "add up to less than the member's data");
    }
    if (version2) {
      const auto flag = in.number<std::uint8_t>("recipe flag");
      if (flag > 1) {
        in.fail("recipe flag", "is neither 0 nor 1");
      }
      if (flag == 1) {
        if (member.method != kDeflated) {
          in.fail("recipe", "is given for a member that is not deflated");
        }
        member.recipeAt = in.position();
        if (!zlibTakes(recipeOf(in.bytes(kRecipeEntry, "recipe")))) {
          in.fail("recipe", "has parameters zlib does not take");
        }
        anyRecipe = true;
      }
    }
  }
  if (version2 && !anyRecipe) {
    in.fail("index", "is of version 2 without any recipe");
  }
  const auto afterLength = in.number<std::uint64_t>("inline length");
  const std::int64_t afterAt = in.position();
  cover(afterLength, "inline bytes");
  in.skip(afterLength, "inline bytes");
  index.after = {afterAt, static_cast<std::int64_t>(afterLength)};
  if (covered != index.packageBytes) {
    in.fail("package", "is not covered to its size");
  }
  if (in.left() != 0) {
    in.fail("index", "has bytes after its end");
  }
  return index;
}

IndexFile::IndexFile(IndexRead read, std::int64_t size)
    : read_(std::move(read)), layout_(decodeIndexLayout(read_, size)) {}

Sha256 IndexFile::chunkHash(std::size_t c) const {
  const IndexLayout::Member& member = layout_.members[layout_.memberOf(c)];
  const std::int64_t at =
      member.chunkRecords + static_cast<std::int64_t>((c - member.firstChunk) * kChunkEntry) + 4;
  Sha256 hash{};
  if (read_(at, std::span<char>(reinterpret_cast<char*>(hash.data()), hash.size())) !=
      hash.size()) {
    throw BadChunkIndex("chunk index: shorter than when it was read");
  }
  return hash;
}

std::optional<DeflateRecipe> IndexFile::recipe(std::size_t member) const {
  const std::int64_t at = layout_.members[member].recipeAt;
  if (at == 0) {
    return std::nullopt;
  }
  std::string raw(kRecipeEntry, '\0');
  if (read_(at, raw) != raw.size()) {
    throw BadChunkIndex("chunk index: shorter than when it was read");
  }
  return recipeOf(raw);
}

void IndexFile::readSpan(const IndexSpan& span,
                         const std::function<void(std::string_view)>& piece) const {
  std::string buffer;
  for (std::int64_t done = 0; done < span.length;) {
    buffer.resize(static_cast<std::size_t>(std::min<std::int64_t>(kReadPiece, span.length - done)));
    if (read_(span.at + done, buffer) != buffer.size()) {
      throw BadChunkIndex("chunk index: shorter than when it was read");
    }
    piece(buffer);
    done += static_cast<std::int64_t>(buffer.size());
  }
}

ChunkIndex decodeChunkIndex(std::string_view bytes) {
  const IndexFile file(readOf(bytes), static_cast<std::int64_t>(bytes.size()));
  const IndexLayout& layout = file.layout();
  auto text = [&](const IndexSpan& span) {
    return std::string(
        bytes.substr(static_cast<std::size_t>(span.at), static_cast<std::size_t>(span.length)));
  };
  ChunkIndex index;
  index.packageBytes = layout.packageBytes;
  index.packageHash = layout.packageHash;
  index.chunker = layout.chunker;
  index.members.reserve(layout.members.size());
  for (std::size_t m = 0; m < layout.members.size(); ++m) {
    const IndexLayout::Member& from = layout.members[m];
    IndexMember& member = index.members.emplace_back();
    member.before = text(from.before);
    member.method = from.method;
    member.length = from.length;
    for (std::size_t c = from.firstChunk; c < layout.chunksEnd(m); ++c) {
      member.chunks.push_back({layout.places.lengths[c], file.chunkHash(c)});
    }
    member.recipe = file.recipe(m);
  }
  index.after = text(layout.after);
  return index;
}

}  // namespace brisvale
