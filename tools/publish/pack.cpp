#include "publish/pack.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.hpp"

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
