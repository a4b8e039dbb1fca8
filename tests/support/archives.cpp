#include "support/archives.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "publish/pack.hpp"
#include "support/support.hpp"

namespace brisvale::testing {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void zipFailure(zip_t* archive, const std::string& what) {
  throw std::runtime_error(what + ": " + zip_strerror(archive));
}

class Writer {
 public:
  explicit Writer(const fs::path& path) { archive_ = openZip(path, ZIP_CREATE | ZIP_TRUNCATE); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (archive_ != nullptr) {
      zip_discard(archive_);
    }
  }

  void add(const std::string& name, const void* content, std::size_t size, mode_t type,
           mode_t mode) {
    zip_source_t* source = zip_source_buffer(archive_, content, size, 0);
    if (source == nullptr) {
      zipFailure(archive_, "zip_source_buffer");
    }
    zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      zipFailure(archive_, "cannot add " + name);
    }
    auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, entry, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(type | mode) << 16) != 0) {
      zipFailure(archive_, "cannot set attributes of " + name);
    }
  }

  void close() {
    if (zip_close(archive_) != 0) {
      zipFailure(archive_, "zip_close");
    }
    archive_ = nullptr;
  }

 private:
  zip_t* archive_ = nullptr;
};

}  // namespace

ZipEntry zipFile(std::string name, std::string content, mode_t mode) {
  return ZipEntry{std::move(name), ZipEntry::Kind::file, std::move(content), mode};
}

ZipEntry zipFolder(std::string name, mode_t mode) {
  return ZipEntry{std::move(name), ZipEntry::Kind::folder, {}, mode};
}

ZipEntry zipSymlink(std::string name, std::string target) {
  return ZipEntry{std::move(name), ZipEntry::Kind::symlink, std::move(target), 0777};
}

void writeZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  if (entries.empty()) {
    // libzip removes an archive left without entries; an empty archive is its end record
    // alone.
    writeFile(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    return;
  }
  Writer writer(path);
  for (const ZipEntry& entry : entries) {
    mode_t type = entry.kind == ZipEntry::Kind::folder    ? S_IFDIR
                  : entry.kind == ZipEntry::Kind::symlink ? S_IFLNK
                                                          : S_IFREG;
    // The content stays alive in `entries` until the archive is closed.
    writer.add(entry.name, entry.content.data(), entry.content.size(), type, entry.mode);
  }
  writer.close();
}

void writeZipOfManyFiles(const fs::path& path, std::size_t count) {
  Writer writer(path);
  char name[64];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "NewGame.app/Contents/Resources/d%03zu/f%06zu", i % 1000, i);
    writer.add(name, nullptr, 0, S_IFREG, 0644);
  }
  writer.close();
}

}  // namespace brisvale::testing
