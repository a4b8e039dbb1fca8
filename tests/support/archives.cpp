/*
 * Builds zip archives for tests through libzip, including details such as foreign system numbers
 * and extra fields. The small builder functions fill in plain values; the two writing functions
 * hand entries to a Writer, which queues them in libzip and puts them on disk when it is closed.
 * libzip keeps pointers to the content instead of copying it, so the caller's data must stay alive
 * until then. One kind of extra field is finished after closing, by patching the bytes of the
 * written file.
 */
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

// Reports the handle's latest error, so it must come before another libzip call on that handle.
// The exception unwinds the Writer, whose destructor drops the unfinished archive.
[[noreturn]] void zipFailure(zip_t* archive, const std::string& what) {
  throw std::runtime_error(what + ": " + zip_strerror(archive));
}

// The little-endian bytes of `value`, `count` of them.
std::string littleEndian(std::uint32_t value, int count) {
  // Low byte first: 0x7075 with a count of 2 gives the bytes 75 70. Higher bytes are dropped.
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return bytes;
}

// libzip writes the Unicode Path field itself and refuses one from outside; it goes in under
// this unused id and gets its own once the archive is written.
constexpr std::uint16_t kUnicodePath = 0x7075;
constexpr std::uint16_t kStandIn = 0x7074;

// Owns the libzip handle until close() succeeds; destroyed before that, it discards what was
// queued. Two copies would release one handle twice, so copying is deleted.
class Writer {
 public:
  explicit Writer(const fs::path& path) : path_(path) {
    archive_ = openZip(path, ZIP_CREATE | ZIP_TRUNCATE);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (archive_ != nullptr) {
      zip_discard(archive_);
    }
  }

  zip_uint64_t add(const std::string& name, const void* content, std::size_t size,
                   std::uint8_t system, std::uint32_t attributes) {
    // The final 0 leaves ownership of `content` with the caller; libzip reads it when the archive
    // is closed.
    zip_source_t* source = zip_source_buffer(archive_, content, size, 0);
    if (source == nullptr) {
      zipFailure(archive_, "zip_source_buffer");
    }
    zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it is still
      // ours to free.
      zip_source_free(source);
      zipFailure(archive_, "cannot add " + name);
    }
    auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, entry, ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_external_attributes(archive_, entry, 0, system, attributes) != 0) {
      zipFailure(archive_, "cannot set attributes of " + name);
    }
    return entry;
  }

  void addExtraField(zip_uint64_t entry, const ZipExtraField& field) {
    std::uint16_t id = field.id;
    if (id == kUnicodePath) {
      id = kStandIn;
      // Remembers the field as it will stand in the file: id, 16-bit length, data. With nine bytes
      // of data it starts 74 70 09 00.
      renamed_.push_back(littleEndian(id, 2) +
                         littleEndian(static_cast<std::uint32_t>(field.data.size()), 2) +
                         field.data);
    }
    // ZIP_EXTRA_FIELD_NEW appends instead of replacing, so one entry can hold several fields with
    // the same id.
    if (zip_file_extra_field_set(archive_, entry, id, ZIP_EXTRA_FIELD_NEW,
                                 reinterpret_cast<const zip_uint8_t*>(field.data.data()),
                                 static_cast<zip_uint16_t>(field.data.size()),
                                 ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0) {
      zipFailure(archive_, "cannot add an extra field");
    }
  }

  void close() {
    if (zip_close(archive_) != 0) {
      zipFailure(archive_, "zip_close");
    }
    // zip_close has freed the handle, so the destructor must not discard it. After a failed close
    // it is still set and does get discarded.
    archive_ = nullptr;
    if (!renamed_.empty()) {
      std::string bytes = readFile(path_);
      for (const std::string& field : renamed_) {
        // Each field stands in a local and in a central header, hence the search for further
        // matches. Matching header and data together spares a stray pair of the same two bytes
        // elsewhere. The new id is as long as the old one, so the archive's offsets stay valid.
        for (std::size_t at = bytes.find(field); at != std::string::npos;
             at = bytes.find(field, at + 1)) {
          bytes.replace(at, 2, littleEndian(kUnicodePath, 2));
        }
      }
      writeFile(path_, bytes);
    }
  }

 private:
  fs::path path_;
  zip_t* archive_ = nullptr;
  std::vector<std::string> renamed_;  // stand-in fields, header included
};

// The CRC-32 of zip archives (reflected, polynomial 0xEDB88320).
std::uint32_t crc32Of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (char c : bytes) {
    // Without the cast a byte such as 0xC3 could be sign-extended and flip the upper 24 bits too.
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) {
      // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
      // applied without a branch.
      crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
  }
  return ~crc;
}

}  // namespace

// The fixed part is 14 bytes, and `mode` keeps its low 16 bits: 0100755 is 0x81ED, stored as ED
// 81.
ZipExtraField asiUnixField(mode_t mode, const std::string& tail) {
  // checksum, mode, size or device, owner, group
  return ZipExtraField{0x756e, littleEndian(0, 4) + littleEndian(mode, 2) + littleEndian(0, 4) +
                                   littleEndian(0, 2) + littleEndian(0, 2) + tail};
}

// The data is a version byte of 1, four checksum bytes and the name. A `headerName` other than the
// entry's real name gives a field whose checksum does not match.
ZipExtraField unicodePathField(const std::string& headerName, const std::string& name) {
  return ZipExtraField{0x7075,
                       std::string(1, '\x01') + littleEndian(crc32Of(headerName), 4) + name};
}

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
    // The type bits join the permissions in the high half: a regular file with 0644 is 0100644, or
    // 0x81A4, giving 0x81A40000. Attributes set on the entry replace type and mode together.
    mode_t type = entry.kind == ZipEntry::Kind::folder    ? S_IFDIR
                  : entry.kind == ZipEntry::Kind::symlink ? S_IFLNK
                                                          : S_IFREG;
    // The content stays alive in `entries` until the archive is closed.
    zip_uint64_t index =
        writer.add(entry.name, entry.content.data(), entry.content.size(), entry.system,
                   entry.attributes.value_or(static_cast<std::uint32_t>(type | entry.mode) << 16));
    for (const ZipExtraField& field : entry.extraFields) {
      writer.addExtraField(index, field);
    }
  }
  // Closing is explicit because the destructor discards; without this call nothing would be
  // written.
  writer.close();
}

void writeZipOfManyFiles(const fs::path& path, std::size_t count) {
  Writer writer(path);
  char name[64];
  for (std::size_t i = 0; i < count; ++i) {
    // File 4567 becomes d567/f004567, so the files spread over at most 1000 folders. The buffer
    // can be reused because libzip copies the name.
    std::snprintf(name, sizeof name, "NewGame.app/Contents/Resources/d%03zu/f%06zu", i % 1000, i);
    writer.add(name, nullptr, 0, ZIP_OPSYS_UNIX, static_cast<std::uint32_t>(S_IFREG | 0644) << 16);
  }
  writer.close();
}

}  // namespace brisvale::testing
