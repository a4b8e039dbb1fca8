#include "publish/pack.hpp"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/positional_file.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;  // "/"-separated, folders end in "/"
  fs::path source;
  mode_t mode = 0;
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
      entries.push_back({name + "/", child, info.st_mode});
      collect(child, name + "/", entries);
    } else if (S_ISREG(info.st_mode)) {
      entries.push_back({name, child, info.st_mode});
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
  std::vector<Entry> entries{{top + "/", bundle, info.st_mode}};
  collect(bundle, top + "/", entries);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  // libzip writes everything to a temporary file on close and renames it into place, so the
  // archive is never seen half-written; ZIP_EXCL refuses an existing file.
  std::unique_ptr<zip_t, void (*)(zip_t*)> zip(openZip(archive, ZIP_CREATE | ZIP_EXCL),
                                               zip_discard);
  for (const Entry& entry : entries) {
    zip_int64_t index = 0;
    if (entry.name.back() == '/') {
      index = zip_dir_add(zip.get(), entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_file(zip.get(), entry.source.c_str(), 0, -1);
      if (source == nullptr) {
        zipFailure("cannot read " + entry.source.string(), zip.get());
      }
      index = zip_file_add(zip.get(), entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        zip_source_free(source);
      } else if (!compresses(entry.source) &&
                 zip_set_file_compression(zip.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE,
                                          0) != 0) {
        zipFailure("cannot store " + entry.name, zip.get());
      }
    }
    if (index < 0 || zip_file_set_external_attributes(
                         zip.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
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
