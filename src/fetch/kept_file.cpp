#include "fetch/kept_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/files.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

// Whether what stands at `path` may be written as this user's kept download: a regular
// file of this user with no other name. A hard link would carry the package's bytes into a
// file elsewhere (a backup of the root made with `cp -al`), and a file of another user is
// nothing this launcher wrote.
bool ownSoleFile(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
         info.st_uid == ::geteuid();
}

// Removes from `folder` everything but `path`, and that too unless it is this user's own
// file; a failed removal is tried again next time.
void removeAllBut(const fs::path& folder, const fs::path& path) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path() != path || !ownSoleFile(entry.path())) {
      fs::remove_all(entry.path(), error);
    }
  }
}

platform::PositionalFile openKept(const fs::path& folder, const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(folder, error);
  if (status.type() != fs::file_type::directory) {
    if (status.type() != fs::file_type::not_found) {
      fs::remove_all(folder);
    }
    fs::create_directory(folder);
  }
  // Leftovers of another package, or something that is not this user's own file where
  // this package's belongs.
  removeAllBut(folder, path);
  // Opened without following a link; only the holder of the update lock writes the folder,
  // so what was checked above is what is opened.
  return platform::PositionalFile::forWriting(path, 0644);
}

}  // namespace

KeptFile::KeptFile(const fs::path& folder, const std::string& sha256)
    : folder_(folder), file_(openKept(folder, keptPackage(folder, sha256))) {}

KeptFile::~KeptFile() {
  std::error_code ignored;
  if (!moved_ && fs::file_size(path(), ignored) == 0) {
    fs::remove(path(), ignored);
  }
  fs::remove(folder_, ignored);  // only when empty
}

void KeptFile::startAfresh() {
  // Made anew rather than cut to nothing, which would have ext4 write the whole download
  // back when it is closed (see PositionalFile::resize).
  if (file_.size() != 0) {
    const fs::path file = path();
    fs::remove(file);
    file_ = openKept(folder_, file);
  }
  markInOrder();
}

bool KeptFile::placedOutOfOrder() const {
  return (fs::status(path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

void KeptFile::markOutOfOrder() {
  fs::permissions(path(), fs::perms::owner_exec, fs::perm_options::add);
}

void KeptFile::markInOrder() {
  if (placedOutOfOrder()) {
    fs::permissions(path(), fs::perms::owner_exec, fs::perm_options::remove);
  }
}

void KeptFile::moveTo(const fs::path& destination) {
  platform::moveNoReplace(path(), destination);
  moved_ = true;
}

std::int64_t keptBytesOf(const fs::path& folder, const std::string& sha256) {
  std::error_code error;
  if (fs::symlink_status(folder, error).type() != fs::file_type::directory) {
    return 0;  // whatever stands there goes when the fetch opens the kept file
  }
  const fs::path path = keptPackage(folder, sha256);
  removeAllBut(folder, path);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return 0;
  }
  // What the disk holds of it: a file with holes, left by the chunked way, holds less than
  // its size.
  return std::min<std::int64_t>(info.st_size, static_cast<std::int64_t>(info.st_blocks) * 512);
}

void discardKept(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);  // clean-up: a failure leaves it for the next install
}

void discardKept(const fs::path& folder, const std::string& sha256) {
  std::error_code ignored;
  if (fs::symlink_status(folder, ignored).type() == fs::file_type::directory) {
    fs::remove(keptPackage(folder, sha256), ignored);
    fs::remove(folder, ignored);  // only when empty
  }
}

}  // namespace brisvale
