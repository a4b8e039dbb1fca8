#include "publish/package_index.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "chunks/chunker.hpp"
#include "chunks/recipe_deflate.hpp"
#include "hash/sha256.hpp"
#include "platform/positional_file.hpp"
#include "publish/pack.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndRecord = 0x06054b50;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint16_t kZip64Extra = 0x0001;
// Bit 0: encrypted; bit 6: strong encryption; bit 13: the local headers are masked.
constexpr std::uint16_t kEncryptionFlags = (1u << 0) | (1u << 6) | (1u << 13);

[[noreturn]] void odd(const std::string& what) {
  throw NotIndexable("no chunk index for this package: " + what);
}

// Little-endian fields of a record read into memory; reading past its end is odd.
class Fields {
 public:
  // Kept as a vector rather than a string: GCC 12 takes a short string's inline buffer for
  // uninitialised when the reads below are inlined, and warns for every field.
  explicit Fields(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  std::size_t size() const { return bytes_.size(); }
  template <typename Unsigned>
  Unsigned at(std::size_t offset) const {
    if (offset + sizeof(Unsigned) > bytes_.size()) {
      odd("a record is cut short");
    }
    Unsigned value = 0;
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
      value |= static_cast<Unsigned>(
          static_cast<Unsigned>(static_cast<unsigned char>(bytes_[offset + i])) << (8 * i));
    }
    return value;
  }
  std::string_view slice(std::size_t offset, std::size_t length) const {
    if (offset + length > bytes_.size()) {
      odd("a record is cut short");
    }
    return {bytes_.data() + offset, length};
  }

 private:
  std::vector<char> bytes_;
};

std::string readExactly(const platform::PositionalFile& file, std::int64_t offset,
                        std::int64_t length) {
  if (offset < 0 || length < 0 || offset + length > file.size()) {
    odd("a record lies outside the file");
  }
  std::string bytes(static_cast<std::size_t>(length), '\0');
  if (file.readAt(offset, bytes) != bytes.size()) {
    odd("the file changed while it was read");
  }
  return bytes;
}

struct Directory {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::uint64_t entries = 0;
};

// The central directory's place, from the end record and, where the archive needs them,
// the Zip64 end record and its locator.
Directory findDirectory(const platform::PositionalFile& file) {
  const std::int64_t size = file.size();
  // The end record is the last thing in the file, followed only by its comment.
  const std::int64_t tail = std::min<std::int64_t>(size, kEndRecordSize + 0xffff);
  const std::string last = readExactly(file, size - tail, tail);
  std::optional<std::size_t> end;
  for (std::size_t at = last.size() >= kEndRecordSize ? last.size() - kEndRecordSize + 1 : 0;
       at-- > 0;) {
    Fields record(last.substr(at, kEndRecordSize));
    if (record.at<std::uint32_t>(0) == kEndRecord &&
        at + kEndRecordSize + record.at<std::uint16_t>(20) == last.size()) {
      end = at;
      break;
    }
  }
  if (!end) {
    odd("no end record");
  }
  const std::int64_t endOffset = size - tail + static_cast<std::int64_t>(*end);
  Fields record(last.substr(*end, kEndRecordSize));
  const auto disk = record.at<std::uint16_t>(4);
  const auto directoryDisk = record.at<std::uint16_t>(6);
  const auto diskEntries = record.at<std::uint16_t>(8);
  Directory directory{record.at<std::uint32_t>(16), record.at<std::uint32_t>(12),
                      record.at<std::uint16_t>(10)};
  if (disk != 0 || directoryDisk != 0 || diskEntries != directory.entries) {
    odd("the archive is split over several disks");
  }
  std::int64_t directoryEnd = endOffset;

  const bool zip64 =
      directory.entries == 0xffff || directory.size == 0xffffffff || directory.offset == 0xffffffff;
  const std::int64_t locatorOffset = endOffset - static_cast<std::int64_t>(kLocatorSize);
  const bool hasLocator =
      locatorOffset >= 0 &&
      Fields(readExactly(file, locatorOffset, kLocatorSize)).at<std::uint32_t>(0) == kZip64Locator;
  if (zip64 && !hasLocator) {
    odd("Zip64 sizes without a Zip64 end record");
  }
  if (hasLocator) {
    Fields locator(readExactly(file, locatorOffset, kLocatorSize));
    const auto recordOffset = locator.at<std::uint64_t>(8);
    if (locator.at<std::uint32_t>(4) != 0 || locator.at<std::uint32_t>(16) != 1 ||
        recordOffset > static_cast<std::uint64_t>(locatorOffset)) {
      odd("the Zip64 locator is not that of a single-disk archive");
    }
    if (static_cast<std::uint64_t>(locatorOffset) - recordOffset > 0xffff) {
      odd("the Zip64 end record does not end at its locator");
    }
    Fields zip64Record(readExactly(file, static_cast<std::int64_t>(recordOffset),
                                   locatorOffset - static_cast<std::int64_t>(recordOffset)));
    if (zip64Record.at<std::uint32_t>(0) != kZip64EndRecord ||
        zip64Record.at<std::uint64_t>(4) + 12 !=
            static_cast<std::uint64_t>(locatorOffset) - recordOffset ||
        zip64Record.at<std::uint64_t>(4) + 12 < kZip64EndRecordSize) {
      odd("the Zip64 end record does not end at its locator");
    }
    if (zip64Record.at<std::uint32_t>(16) != 0 || zip64Record.at<std::uint32_t>(20) != 0 ||
        zip64Record.at<std::uint64_t>(24) != zip64Record.at<std::uint64_t>(32)) {
      odd("the archive is split over several disks");
    }
    const auto entries = zip64Record.at<std::uint64_t>(32);
    const auto directorySize = zip64Record.at<std::uint64_t>(40);
    const auto directoryOffset = zip64Record.at<std::uint64_t>(48);
    if ((directory.entries != 0xffff && directory.entries != entries) ||
        (directory.size != 0xffffffff &&
         static_cast<std::uint64_t>(directory.size) != directorySize) ||
        (directory.offset != 0xffffffff &&
         static_cast<std::uint64_t>(directory.offset) != directoryOffset) ||
        directorySize > recordOffset || directoryOffset > recordOffset) {
      odd("the end records disagree");
    }
    directory = Directory{static_cast<std::int64_t>(directoryOffset),
                          static_cast<std::int64_t>(directorySize), entries};
    directoryEnd = static_cast<std::int64_t>(recordOffset);
  }
  if (directory.offset + directory.size != directoryEnd) {
    odd("the central directory does not end where the end records begin");
  }
  return directory;
}

// Values of a central header that do not fit 32 bits are in its Zip64 extra field, in this
// order, each present only when its 32-bit field is all ones.
void applyZip64(std::string_view extra, std::uint64_t& unpacked, std::uint64_t& packed,
                std::uint64_t& offset) {
  Fields fields{extra};
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const auto id = fields.at<std::uint16_t>(at);
    const auto length = fields.at<std::uint16_t>(at + 2);
    Fields data{fields.slice(at + 4, length)};
    if (id == kZip64Extra) {
      std::size_t next = 0;
      for (std::uint64_t* value : {&unpacked, &packed, &offset}) {
        if (*value == 0xffffffff) {
          *value = data.at<std::uint64_t>(next);
          next += 8;
        }
      }
      return;
    }
    at += 4 + length;
  }
  if (unpacked == 0xffffffff || packed == 0xffffffff || offset == 0xffffffff) {
    odd("a member's Zip64 sizes are missing");
  }
}

// The parameters pack recorded in a central header's extra field, when it holds them in the
// form pack writes.
std::optional<DeflateRecipe> packParameters(std::string_view extra) {
  Fields fields{extra};
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto id = fields.at<std::uint16_t>(at);
    const auto length = fields.at<std::uint16_t>(at + 2);
    if (id == kDeflateExtraField && length == kDeflateExtraSize) {
      Fields data{fields.slice(at + 4, length)};
      if (data.at<std::uint8_t>(0) != 1) {
        return std::nullopt;
      }
      return DeflateRecipe{.level = data.at<std::uint8_t>(1),
                           .memLevel = data.at<std::uint8_t>(2),
                           .strategy = data.at<std::uint8_t>(3),
                           .windowBits = data.at<std::uint8_t>(4)};
    }
    at += 4 + length;
  }
  return std::nullopt;
}

// The recipe of a deflated member: its content's size and SHA-256, inflated here, when its
// recorded parameters make its data again byte for byte; none otherwise.
std::optional<DeflateRecipe> recipeOf(const platform::PositionalFile& file,
                                      const MemberData& data) {
  if (data.method != 8 || !data.packed || data.packed->level > 9 || data.packed->memLevel < 1 ||
      data.packed->memLevel > 9 || data.packed->strategy > 4 || data.packed->windowBits < 9 ||
      data.packed->windowBits > 15) {
    return std::nullopt;
  }
  DeflateRecipe recipe = *data.packed;
  z_stream inflater{};
  if (inflateInit2(&inflater, -15) != Z_OK) {
    return std::nullopt;
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> inflateEnded(&inflater, inflateEnd);
  std::optional<RecipeDeflater> deflater;
  try {
    deflater.emplace(recipe);
  } catch (const DeflateFailure&) {
    return std::nullopt;
  }
  constexpr std::size_t kPiece = 1 << 20;
  std::string packed(kPiece, '\0');
  std::string plain(kPiece, '\0');
  std::string original;
  Sha256Hasher content;
  std::int64_t read = 0;    // of the member's data, inflated
  std::int64_t remade = 0;  // of the member's data, made again and found equal
  // Compresses `bytes` of the content once more and compares what comes out with the data.
  auto remake = [&](std::string_view bytes, bool last) {
    return deflater->compress(bytes, last, [&](std::string_view made) {
      if (remade + static_cast<std::int64_t>(made.size()) > data.length) {
        return false;
      }
      original.resize(made.size());
      if (file.readAt(data.offset + remade, original) != made.size() || original != made) {
        return false;
      }
      remade += static_cast<std::int64_t>(made.size());
      return true;
    });
  };
  int inflated = Z_OK;
  while (inflated != Z_STREAM_END) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(kPiece), data.length - read));
    if (want == 0 ||
        file.readAt(data.offset + read, std::span<char>(packed.data(), want)) != want) {
      return std::nullopt;
    }
    read += static_cast<std::int64_t>(want);
    inflater.next_in = reinterpret_cast<Bytef*>(packed.data());
    inflater.avail_in = static_cast<uInt>(want);
    do {
      inflater.next_out = reinterpret_cast<Bytef*>(plain.data());
      inflater.avail_out = static_cast<uInt>(plain.size());
      inflated = inflate(&inflater, Z_NO_FLUSH);
      if (inflated != Z_OK && inflated != Z_STREAM_END && inflated != Z_BUF_ERROR) {
        return std::nullopt;
      }
      const std::string_view out(plain.data(), plain.size() - inflater.avail_out);
      content.update(out);
      recipe.unpacked += static_cast<std::int64_t>(out.size());
      if (!remake(out, false)) {
        return std::nullopt;
      }
    } while (inflater.avail_out == 0 && inflated != Z_STREAM_END);
  }
  if (read - static_cast<std::int64_t>(inflater.avail_in) != data.length ||
      recipe.unpacked != data.unpacked || !remake({}, true) || remade != data.length) {
    return std::nullopt;
  }
  recipe.content = content.finish();
  return recipe;
}

}  // namespace

std::vector<MemberData> memberData(const fs::path& package) {
  const platform::PositionalFile file = platform::PositionalFile::forReading(package);
  const Directory directory = findDirectory(file);
  Fields fields(readExactly(file, directory.offset, directory.size));

  struct Found {
    MemberData data;
    std::int64_t header = 0;
  };
  std::vector<Found> found;
  std::size_t at = 0;
  while (at < fields.size()) {
    if (found.size() == directory.entries) {
      odd("the central directory holds more entries than the end record says");
    }
    if (fields.at<std::uint32_t>(at) != kCentralHeader) {
      odd("the central directory holds something other than entries");
    }
    const auto flags = fields.at<std::uint16_t>(at + 8);
    const auto method = fields.at<std::uint16_t>(at + 10);
    std::uint64_t packed = fields.at<std::uint32_t>(at + 20);
    std::uint64_t unpacked = fields.at<std::uint32_t>(at + 24);
    const auto nameLength = fields.at<std::uint16_t>(at + 28);
    const auto extraLength = fields.at<std::uint16_t>(at + 30);
    const auto commentLength = fields.at<std::uint16_t>(at + 32);
    const auto disk = fields.at<std::uint16_t>(at + 34);
    std::uint64_t header = fields.at<std::uint32_t>(at + 42);
    const std::string_view name = fields.slice(at + kCentralHeaderSize, nameLength);
    applyZip64(fields.slice(at + kCentralHeaderSize + nameLength, extraLength), unpacked, packed,
               header);
    if ((flags & kEncryptionFlags) != 0) {
      odd("member " + std::string(name) + " is encrypted");
    }
    if (disk != 0 && disk != 0xffff) {
      odd("the archive is split over several disks");
    }
    if (packed > static_cast<std::uint64_t>(directory.offset) ||
        header > static_cast<std::uint64_t>(directory.offset)) {
      odd("member " + std::string(name) + " lies beyond the central directory");
    }
    found.push_back({MemberData{std::string(name), method, 0, static_cast<std::int64_t>(packed),
                                static_cast<std::int64_t>(unpacked),
                                packParameters(fields.slice(at + kCentralHeaderSize + nameLength,
                                                            extraLength))},
                     static_cast<std::int64_t>(header)});
    at += kCentralHeaderSize + nameLength + extraLength + commentLength;
  }
  if (at != fields.size() || found.size() != directory.entries) {
    odd("the central directory does not hold the entries the end record says");
  }

  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.header < b.header; });
  std::vector<MemberData> members;
  members.reserve(found.size());
  std::int64_t previousEnd = 0;
  for (Found& entry : found) {
    if (entry.header != previousEnd && (members.empty() || entry.header < previousEnd)) {
      odd(members.empty() ? "bytes come before the first member"
                          : "member " + entry.data.name + " overlaps the one before it");
    }
    Fields local(readExactly(file, entry.header, kLocalHeaderSize));
    if (local.at<std::uint32_t>(0) != kLocalHeader) {
      odd("member " + entry.data.name + " has no local header");
    }
    const auto nameLength = local.at<std::uint16_t>(26);
    const auto extraLength = local.at<std::uint16_t>(28);
    if (readExactly(file, entry.header + static_cast<std::int64_t>(kLocalHeaderSize), nameLength) !=
        entry.data.name) {
      odd("the local header of member " + entry.data.name + " names another member");
    }
    entry.data.offset =
        entry.header + static_cast<std::int64_t>(kLocalHeaderSize) + nameLength + extraLength;
    previousEnd = entry.data.offset + entry.data.length;
    if (previousEnd > directory.offset) {
      odd("member " + entry.data.name + " overlaps the central directory");
    }
    members.push_back(std::move(entry.data));
  }
  return members;
}

ChunkIndex makeChunkIndex(const fs::path& package) {
  const std::vector<MemberData> members = memberData(package);
  const platform::PositionalFile file = platform::PositionalFile::forReading(package);
  ChunkIndex index;
  index.packageBytes = file.size();
  index.chunker = chunkerFor(index.packageBytes);

  // One pass in package order: the whole-file hash sees every byte once, as the chunks do.
  Sha256Hasher whole;
  std::int64_t position = 0;
  auto take = [&](std::int64_t end) {
    std::string bytes = readExactly(file, position, end - position);
    whole.update(bytes);
    position = end;
    return bytes;
  };
  std::string before;
  std::size_t chunks = 0;
  for (const MemberData& data : members) {
    before += take(data.offset);
    if (data.length == 0) {
      continue;
    }
    IndexMember& member = index.members.emplace_back();
    member.before = std::move(before);
    before.clear();
    member.method = data.method;
    member.length = data.length;
    const std::int64_t end = data.offset + data.length;
    cutStream(
        [&](std::span<char> buffer) {
          const auto want = static_cast<std::size_t>(
              std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), end - position));
          const std::size_t got = file.readAt(position, buffer.first(want));
          whole.update(std::string_view(buffer.data(), got));
          position += static_cast<std::int64_t>(got);
          return got;
        },
        index.chunker,
        [&](std::string_view chunk) {
          member.chunks.push_back(
              IndexChunk{static_cast<std::uint32_t>(chunk.size()), sha256Of(chunk)});
        });
    if (position != end) {
      odd("the file changed while it was read");
    }
    member.recipe = recipeOf(file, data);
    chunks += member.chunks.size();
    if (chunks > kMostChunks) {
      odd("it would take more than 1,048,576 chunks");
    }
  }
  index.after = before + take(index.packageBytes);
  index.packageHash = whole.finish();
  return index;
}

}  // namespace brisvale
