#include "publish/pack.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "chunks/recipe_deflate.hpp"
#include "platform/files.hpp"
#include "platform/positional_file.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;  // "/"-separated, folders end in "/"
  fs::path source;
  mode_t mode = 0;
  time_t mtime = 0;
};

[[noreturn]] void zipFailure(const std::string& what, zip_t* archive) {
  throw std::runtime_error(what + ": " + zip_strerror(archive));
}

void collect(const fs::path& folder, const std::string& prefix, std::vector<Entry>& entries) {
  std::vector<fs::path> children;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    children.push_back(entry.path());
  }
  std::sort(children.begin(), children.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  for (const fs::path& child : children) {
    struct stat info {};
    if (::lstat(child.c_str(), &info) != 0) {
      throw fs::filesystem_error("cannot read", child,
                                 std::error_code(errno, std::system_category()));
    }
    std::string name = prefix + child.filename().string();
    if (S_ISDIR(info.st_mode)) {
      entries.push_back({name + "/", child, info.st_mode, info.st_mtime});
      collect(child, name + "/", entries);
    } else if (S_ISREG(info.st_mode)) {
      entries.push_back({name, child, info.st_mode, info.st_mtime});
    } else {
      throw std::runtime_error("cannot pack " + child.string() +
                               ": only folders and regular files can be packed");
    }
  }
}

// Whether deflating the file would save at least a tenth of it, judged from a few pieces
// of it: already-compressed assets (textures, audio, video, nested archives) do not, and
// stored they stay byte for byte what the installed file holds, so that a launcher can take
// their chunks from the installed build instead of the network.
bool compresses(const fs::path& file) {
  constexpr std::size_t kPiece = 64 << 10;
  const platform::PositionalFile in = platform::PositionalFile::forReading(file);
  const std::int64_t size = in.size();
  std::vector<std::int64_t> starts{0};
  if (size > static_cast<std::int64_t>(3 * kPiece)) {
    starts.push_back(size / 2);
    starts.push_back(size - static_cast<std::int64_t>(kPiece));
  }
  uLong plain = 0;
  uLong deflated = 0;
  std::string piece(
      size <= static_cast<std::int64_t>(3 * kPiece) ? static_cast<std::size_t>(size) : kPiece,
      '\0');
  std::vector<Bytef> out(compressBound(static_cast<uLong>(piece.size())));
  for (std::int64_t start : starts) {
    const std::size_t got = in.readAt(start, piece);
    auto length = static_cast<uLongf>(out.size());
    if (compress2(out.data(), &length, reinterpret_cast<const Bytef*>(piece.data()),
                  static_cast<uLong>(got), 1) != Z_OK) {
      throw std::runtime_error("cannot judge " + file.string() + ": zlib failed");
    }
    plain += static_cast<uLong>(got);
    deflated += length;
  }
  return plain > 0 && deflated * 10 < plain * 9;
}

// A member's data deflated by pack itself into the spool file, which libzip copies as it is
// since its source says it is deflated already and names its sizes and CRC.
struct Deflated {
  const platform::PositionalFile* spool = nullptr;
  std::int64_t at = 0;
  std::int64_t length = 0;
  std::int64_t unpacked = 0;
  uLong crc = 0;
  time_t mtime = 0;
  std::int64_t read = 0;
  zip_error_t error{};
};

zip_int64_t deflatedSource(void* userdata, void* data, zip_uint64_t length,
                           zip_source_cmd_t command) {
  auto& member = *static_cast<Deflated*>(userdata);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      member.read = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(length, static_cast<std::uint64_t>(member.length - member.read)));
      try {
        const std::size_t got = member.spool->readAt(
            member.at + member.read, std::span<char>(static_cast<char*>(data), want));
        member.read += static_cast<std::int64_t>(got);
        return static_cast<zip_int64_t>(got);
      } catch (const fs::filesystem_error& failure) {
        // libzip is C: its error, not an exception, must reach zip_close.
        zip_error_set(&member.error, ZIP_ER_READ, failure.code().value());
        return -1;
      }
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                    ZIP_STAT_MTIME | ZIP_STAT_ENCRYPTION_METHOD;
      stat->size = static_cast<zip_uint64_t>(member.unpacked);
      stat->comp_size = static_cast<zip_uint64_t>(member.length);
      stat->comp_method = ZIP_CM_DEFLATE;
      stat->encryption_method = ZIP_EM_NONE;
      stat->crc = static_cast<zip_uint32_t>(member.crc);
      stat->mtime = member.mtime;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&member.error, data, length);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&member.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Deflates `file` by kPackDeflate onto the end of `spool`, streaming.
void deflateInto(const fs::path& file, platform::PositionalFile& spool, Deflated& member) {
  const platform::PositionalFile in = platform::PositionalFile::forReading(file);
  RecipeDeflater deflater(kPackDeflate);
  std::string plain(std::size_t{1} << 20, '\0');
  member.at = spool.size();
  member.crc = crc32(0, nullptr, 0);
  bool last = false;
  while (!last) {
    const std::size_t got = in.readAt(member.unpacked, plain);
    last = got < plain.size();
    member.unpacked += static_cast<std::int64_t>(got);
    member.crc =
        crc32(member.crc, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(got));
    deflater.compress(std::string_view(plain.data(), got), last, [&](std::string_view made) {
      spool.writeAt(member.at + member.length, made);
      member.length += static_cast<std::int64_t>(made.size());
      return true;
    });
  }
}

}  // namespace

zip_t* openZip(const fs::path& archive, int flags) {
  int error = 0;
  zip_t* opened = zip_open(archive.c_str(), flags, &error);
  if (opened == nullptr) {
    zip_error_t details;
    zip_error_init_with_code(&details, error);
    std::string text = "cannot open " + archive.string() + ": " + zip_error_strerror(&details);
    zip_error_fini(&details);
    throw std::runtime_error(text);
  }
  return opened;
}

void pack(const fs::path& bundle, const fs::path& archive) {
  struct stat info {};
  if (::lstat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw std::runtime_error("cannot pack " + bundle.string() + ": not a folder");
  }
  const std::string top = bundle.filename().string();
  std::vector<Entry> entries{{top + "/", bundle, info.st_mode, info.st_mtime}};
  collect(bundle, top + "/", entries);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  // The deflated members' data until libzip copies it on close: a file of a name of its
  // own beside the archive, without a name once open, so that nothing of it outlives the
  // packing however it ends. Declared before the archive, so that libzip lets go of the
  // sources that read it first.
  std::string spoolPath = archive.string() + ".deflating-XXXXXX";
  const int made = ::mkstemp(spoolPath.data());
  if (made < 0) {
    throw fs::filesystem_error("cannot make a file beside", archive,
                               std::error_code(errno, std::system_category()));
  }
  ::close(made);
  platform::PositionalFile spool = platform::PositionalFile::forWriting(spoolPath);
  fs::remove(spoolPath);
  std::vector<std::unique_ptr<Deflated>> deflated;
  // libzip writes everything to a temporary file on close and renames it into place, so the
  // archive is never seen half-written; ZIP_EXCL refuses an existing file.
  std::unique_ptr<zip_t, void (*)(zip_t*)> zip(openZip(archive, ZIP_CREATE | ZIP_EXCL),
                                               zip_discard);
  const std::array<zip_uint8_t, kDeflateExtraSize> parameters{
      1, kPackDeflate.level, kPackDeflate.memLevel, kPackDeflate.strategy, kPackDeflate.windowBits};
  for (const Entry& entry : entries) {
    zip_int64_t index = 0;
    bool recorded = true;
    if (entry.name.back() == '/') {
      index = zip_dir_add(zip.get(), entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      const bool deflate = compresses(entry.source);
      zip_source_t* source = nullptr;
      if (deflate) {
        auto& member = *deflated.emplace_back(std::make_unique<Deflated>());
        member.spool = &spool;
        member.mtime = entry.mtime;
        zip_error_init(&member.error);
        deflateInto(entry.source, spool, member);
        source = zip_source_function(zip.get(), deflatedSource, &member);
      } else {
        source = zip_source_file(zip.get(), entry.source.c_str(), 0, -1);
      }
      if (source == nullptr) {
        zipFailure("cannot read " + entry.source.string(), zip.get());
      }
      index = zip_file_add(zip.get(), entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        zip_source_free(source);
      } else if (deflate) {
        recorded =
            zip_file_extra_field_set(zip.get(), static_cast<zip_uint64_t>(index),
                                     kDeflateExtraField, ZIP_EXTRA_FIELD_NEW, parameters.data(),
                                     kDeflateExtraSize, ZIP_FL_CENTRAL) == 0;
      } else if (zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE,
                                          0) != 0) {
        zipFailure("cannot store " + entry.name, zip.get());
      }
    }
    if (index < 0 || !recorded ||
        zip_file_set_mtime(zip.get(), static_cast<zip_uint64_t>(index), entry.mtime, 0) != 0 ||
        zip_file_set_external_attributes(zip.get(), static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(entry.mode) << 16) != 0) {
      zipFailure("cannot add " + entry.name, zip.get());
    }
  }
  if (zip_close(zip.get()) != 0) {
    zipFailure("cannot write " + archive.string(), zip.get());
  }
  (void)zip.release();
}

}  // namespace brisvale
