// The kept download of one package: ROOT/.partial/SHA256.zip, named by the package's hash,
// where every way of fetching puts the package together and where what arrived stays when a
// fetch is cut off, for the next install of the same package to continue. Opening it removes
// what an earlier package left in the folder, so the folder never holds more than one
// package; nothing in it is trusted that a chunk hash or the package's SHA-256 does not prove.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/positional_file.hpp"

namespace brisvale {

class KeptFile {
 public:
  // Opens `folder`/SHA256.zip for writing, with what it holds, making the folder when it is
  // missing and removing everything else in it. What holds is only this user's own regular
  // file with no other name; anything else there is removed and the file started empty.
  KeptFile(const std::filesystem::path& folder, const std::string& sha256);
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // Where nothing is kept, nothing is left: an empty file goes, and the folder with it.
  // Clean-up only, so its failures are dropped.
  ~KeptFile();

  platform::PositionalFile& file() { return file_; }
  const std::filesystem::path& path() const { return file_.path(); }

  // An empty file in place of what the file holds, for a download from the start.
  void startAfresh();

  // Whether bytes may have been placed in the file out of order, by chunks and ranges, so
  // that its start may be holes however long it is: then only chunk hashes prove any of it.
  // Told by the file's own mode, its owner's execute bit, which no download sets otherwise:
  // set before the first such write and cleared once the file is cut to a proven prefix, so
  // that a process killed at any point leaves it set whenever the file may hold such bytes.
  // A file without it was written in order from its start, by the plain download.
  bool placedOutOfOrder() const;
  void markOutOfOrder();
  // The file now holds only a proven prefix, written in order.
  void markInOrder();

  // Hands the file over to `destination`, which must not exist.
  void moveTo(const std::filesystem::path& destination);

 private:
  std::filesystem::path folder_;
  platform::PositionalFile file_;
  bool moved_ = false;
};

// Where `folder` keeps the download of the package with SHA-256 `sha256`.
inline std::filesystem::path keptPackage(const std::filesystem::path& folder,
                                         const std::string& sha256) {
  return folder / (sha256 + ".zip");
}

// For the install's free-space check, before a fetch: removes from `folder` all but the
// kept download of `sha256` (another package's is of no further use and would hold its
// space for ever) and returns the bytes that one already holds on disk, which the install
// then need not find free. Nothing for a folder that is missing.
std::int64_t keptBytesOf(const std::filesystem::path& folder, const std::string& sha256);

// Removes the kept download, once nothing will use it: its package installed, or no longer
// the one offered.
void discardKept(const std::filesystem::path& folder);
// Removes the kept download of the package `sha256` alone, and the folder when that leaves
// it empty: for a build that is on disk already.
void discardKept(const std::filesystem::path& folder, const std::string& sha256);

}  // namespace brisvale
