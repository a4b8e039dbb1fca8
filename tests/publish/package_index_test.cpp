#include "publish/package_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>

#include "hash/file_hash.hpp"
#include "publish/pack.hpp"
#include "support/archives.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::randomBytes;
using testing::readFile;
using testing::TemporaryFolder;
using testing::writeFile;

// The package put together from the index and the member data of `package`, every chunk
// checked against its hash: what a launcher does with nothing but fetched chunks.
std::string reassembled(const ChunkIndex& index, const std::string& package) {
  std::string out;
  for (const IndexMember& member : index.members) {
    out += member.before;
    for (const IndexChunk& chunk : member.chunks) {
      std::string bytes = package.substr(out.size(), chunk.length);
      EXPECT_EQ(sha256Of(bytes), chunk.hash) << "chunk at " << out.size();
      out += bytes;
    }
  }
  return out + index.after;
}

// Zip archives written byte by byte, for layouts libzip does not write: data descriptors,
// Zip64 records, and the odd ones a publisher's index must refuse.
class RawZip {
 public:
  struct Member {
    std::string name;
    std::string data;
    bool descriptor = false;
    std::uint16_t flags = 0;
  };

  void add(Member member) { members_.push_back(std::move(member)); }

  std::string write(bool zip64 = false) const {
    std::string out = prefix;
    std::string central;
    for (const Member& m : members_) {
      const std::size_t header = out.size();
      const auto flags = static_cast<std::uint16_t>(m.flags | (m.descriptor ? 8 : 0));
      number<std::uint32_t>(out, 0x04034b50);
      number<std::uint16_t>(out, 20);
      number<std::uint16_t>(out, flags);
      number<std::uint16_t>(out, 0);  // stored
      number<std::uint32_t>(out, 0);  // time and date
      number<std::uint32_t>(out, 0);  // CRC, not read by the index
      number<std::uint32_t>(out, m.descriptor ? 0 : static_cast<std::uint32_t>(m.data.size()));
      number<std::uint32_t>(out, m.descriptor ? 0 : static_cast<std::uint32_t>(m.data.size()));
      number<std::uint16_t>(out, static_cast<std::uint16_t>(m.name.size()));
      number<std::uint16_t>(out, 0);
      out += m.name;
      out += m.data;
      if (m.descriptor) {
        number<std::uint32_t>(out, 0x08074b50);
        number<std::uint32_t>(out, 0);
        number<std::uint32_t>(out, static_cast<std::uint32_t>(m.data.size()));
        number<std::uint32_t>(out, static_cast<std::uint32_t>(m.data.size()));
      }
      const std::uint32_t big = 0xffffffff;
      number<std::uint32_t>(central, 0x02014b50);
      number<std::uint16_t>(central, 0x031e);
      number<std::uint16_t>(central, 20);
      number<std::uint16_t>(central, flags);
      number<std::uint16_t>(central, 0);
      number<std::uint32_t>(central, 0);
      number<std::uint32_t>(central, 0);
      number<std::uint32_t>(central, zip64 ? big : static_cast<std::uint32_t>(m.data.size()));
      number<std::uint32_t>(central, zip64 ? big : static_cast<std::uint32_t>(m.data.size()));
      number<std::uint16_t>(central, static_cast<std::uint16_t>(m.name.size()));
      number<std::uint16_t>(central, zip64 ? 28 : 0);
      number<std::uint16_t>(central, 0);  // comment
      number<std::uint16_t>(central, 0);  // disk
      number<std::uint16_t>(central, 0);
      number<std::uint32_t>(central, 0);
      number<std::uint32_t>(central, zip64 ? big : static_cast<std::uint32_t>(header));
      central += m.name;
      if (zip64) {
        number<std::uint16_t>(central, 1);
        number<std::uint16_t>(central, 24);
        number<std::uint64_t>(central, m.data.size());
        number<std::uint64_t>(central, m.data.size());
        number<std::uint64_t>(central, header);
      }
    }
    const std::size_t directory = out.size();
    out += central;
    const auto count = static_cast<std::uint16_t>(members_.size());
    if (zip64) {
      const std::size_t record = out.size();
      number<std::uint32_t>(out, 0x06064b50);
      number<std::uint64_t>(out, 44);
      number<std::uint16_t>(out, 45);
      number<std::uint16_t>(out, 45);
      number<std::uint32_t>(out, 0);
      number<std::uint32_t>(out, 0);
      number<std::uint64_t>(out, members_.size());
      number<std::uint64_t>(out, members_.size());
      number<std::uint64_t>(out, central.size());
      number<std::uint64_t>(out, directory);
      number<std::uint32_t>(out, 0x07064b50);
      number<std::uint32_t>(out, 0);
      number<std::uint64_t>(out, record);
      number<std::uint32_t>(out, 1);
    }
    number<std::uint32_t>(out, 0x06054b50);
    number<std::uint32_t>(out, 0);
    number<std::uint16_t>(out, zip64 ? 0xffff : count);
    number<std::uint16_t>(out, zip64 ? 0xffff : count);
    number<std::uint32_t>(out, zip64 ? 0xffffffff : static_cast<std::uint32_t>(central.size()));
    number<std::uint32_t>(out, zip64 ? 0xffffffff : static_cast<std::uint32_t>(directory));
    number<std::uint16_t>(out, static_cast<std::uint16_t>(comment.size()));
    return out + comment;
  }

  std::string prefix;
  std::string comment;

 private:
  template <typename Unsigned>
  static void number(std::string& out, Unsigned value) {
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
      out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
  }

  std::vector<Member> members_;
};

class PackageIndexTest : public ::testing::Test {
 protected:
  // Indexes `bytes` written as a package, checks that the index puts it together again,
  // and returns the index.
  ChunkIndex indexOf(const std::string& bytes) {
    writeFile(package, bytes);
    ChunkIndex index = makeChunkIndex(package);
    EXPECT_EQ(index.packageBytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(hexOf(index.packageHash), fileHash(package));
    EXPECT_EQ(index.chunker, chunkerFor(index.packageBytes));
    EXPECT_EQ(decodeChunkIndex(encodeChunkIndex(index)), index);
    EXPECT_EQ(reassembled(index, bytes), bytes);
    return index;
  }

  TemporaryFolder folder;
  fs::path package = folder / "package.zip";
};

TEST_F(PackageIndexTest, IndexesWhatLibzipWritesStoredAndDeflated) {
  const std::string large = randomBytes(3 << 20, 1);
  {
    zip_t* zip = openZip(folder / "made.zip", ZIP_CREATE | ZIP_EXCL);
    auto add = [&](const char* name, const std::string& data, std::int32_t method) {
      zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
      zip_int64_t at = zip_file_add(zip, name, source, ZIP_FL_ENC_UTF_8);
      ASSERT_GE(at, 0);
      ASSERT_EQ(zip_set_file_compression(zip, static_cast<zip_uint64_t>(at), method, 0), 0);
    };
    ASSERT_GE(zip_dir_add(zip, "NewGame.app/", ZIP_FL_ENC_UTF_8), 0);
    const std::string text(200'000, 'a');
    const std::string empty;
    add("NewGame.app/large.bin", large, ZIP_CM_STORE);
    add("NewGame.app/empty", empty, ZIP_CM_STORE);
    add("NewGame.app/text.txt", text, ZIP_CM_DEFLATE);
    ASSERT_EQ(zip_close(zip), 0);
  }
  const ChunkIndex index = indexOf(readFile(folder / "made.zip"));

  // The folder and the empty file have no data: they are inline.
  ASSERT_EQ(index.members.size(), 2u);
  EXPECT_EQ(index.members[0].method, 0);
  EXPECT_EQ(index.members[0].length, static_cast<std::int64_t>(large.size()));
  EXPECT_GT(index.members[0].chunks.size(), 20u);
  EXPECT_EQ(index.members[1].method, 8);
  EXPECT_LT(index.members[1].length, 200'000);

  // A stored member's chunks are the chunks of the file it holds, wherever it lies.
  std::vector<IndexChunk> ofFile;
  std::size_t at = 0;
  cutStream(
      [&](std::span<char> buffer) {
        std::size_t size = std::min(buffer.size(), large.size() - at);
        std::memcpy(buffer.data(), large.data() + at, size);
        at += size;
        return size;
      },
      index.chunker,
      [&](std::string_view chunk) {
        ofFile.push_back({static_cast<std::uint32_t>(chunk.size()), sha256Of(chunk)});
      });
  EXPECT_EQ(index.members[0].chunks, ofFile);
}

TEST_F(PackageIndexTest, DataDescriptorsAndZip64RecordsAreInlineBytes) {
  RawZip raw;
  raw.add({"NewGame.app/a", randomBytes(300'000, 2), true});
  raw.add({"NewGame.app/b", "short", false});
  raw.add({"NewGame.app/c", randomBytes(100'000, 3), true});
  raw.comment = "a comment";
  for (bool zip64 : {false, true}) {
    const std::string bytes = raw.write(zip64);
    const ChunkIndex index = indexOf(bytes);
    ASSERT_EQ(index.members.size(), 3u) << zip64;
    // The descriptor after "a" leads the bytes before "b".
    EXPECT_TRUE(index.members[1].before.starts_with("PK\x07\x08")) << zip64;
    EXPECT_TRUE(index.after.ends_with("a comment")) << zip64;
  }
}

TEST_F(PackageIndexTest, RefusesOddArchives) {
  RawZip plain;
  plain.add({"NewGame.app/a", randomBytes(50'000, 4)});
  plain.add({"NewGame.app/b", "bytes"});
  const std::string good = plain.write();
  const std::size_t directory = good.find("PK\x01\x02");

  RawZip encrypted;
  encrypted.add({"NewGame.app/a", "secret", false, 1});
  RawZip twice;
  twice.add({"NewGame.app/a", "same"});
  std::string overlapping = plain.write();
  // The second central entry points at the first member's local header.
  const std::size_t second = overlapping.find("PK\x01\x02", directory + 1);
  std::memset(overlapping.data() + second + 42, 0, 4);
  std::string misnamed = good;
  misnamed[misnamed.find("NewGame.app/b")] = 'X';
  std::string miscounted = good;
  miscounted[miscounted.size() - 14] = 3;
  miscounted[miscounted.size() - 12] = 3;
  RawZip prefixed = plain;
  prefixed.prefix = "a self-extractor";
  std::string spanned = good;
  spanned[spanned.size() - 18] = 1;

  struct Case {
    const char* what;
    std::string bytes;
    const char* says;
  };
  const std::vector<Case> cases{
      {"not a zip", "just some bytes that are not an archive", "no end record"},
      {"bytes before the first member", prefixed.write(), "before the first member"},
      {"a central directory not where the end record says", "prefix" + good,
       "central directory does not end"},
      {"bytes after the end record", good + "x", "no end record"},
      {"an encrypted member", encrypted.write(), "encrypted"},
      {"overlapping members", overlapping, "overlaps"},
      {"a local header naming another member", misnamed, "names another member"},
      {"more entries than the end record says", miscounted, "entries"},
      {"a split archive", spanned, "several disks"},
      {"a missing local header", "XX" + good.substr(2), "no local header"},
  };
  for (const Case& c : cases) {
    writeFile(package, c.bytes);
    EXPECT_THAT([&] { makeChunkIndex(package); },
                ::testing::ThrowsMessage<NotIndexable>(HasSubstr(c.says)))
        << c.what;
  }
}

}  // namespace
}  // namespace brisvale
