// The steps of an install that stand in for the home platform's own services. Each is a
// seam: the launcher uses defaultInstallTools(), tests replace single members.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/seed_scan.hpp"
#include "manifest/publisher.hpp"

namespace brisvale {

// The steps that take long with a large build are handed the install's stop token: once a
// stop is requested on it, each ends soon with platform::cancelled() (see
// platform/cancellation.hpp) and leaves its work unfinished, the unpacking at once, the
// others between one file and the next.
struct InstallTools {
  // Free bytes on the file system holding the path; a failed query throws.
  std::function<std::uintmax_t(const std::filesystem::path&)> freeSpace;
  // Unpacks the zip archive into the existing, empty content folder. `names` are its entries'
  // names as validateZip returned them.
  std::function<void(const std::filesystem::path& archive, const std::filesystem::path& content,
                     const std::vector<std::string>& names, const std::stop_token& stop)>
      extract;
  // Throws unless the application bundle's code signature holds, deeply and strictly.
  std::function<void(const std::filesystem::path& app, const std::stop_token& stop)>
      checkCodeSignature;
  // The regular files of the installed bundle its signature vouches for, at the sizes it
  // vouches for: the seeds of a fetch by chunks, so that nothing else in the bundle (a huge
  // sparse file, say) is read. None when the signature cannot be read. Unset: no seeds.
  std::function<std::vector<SeedFile>(const std::filesystem::path& app)> sealedFiles;
  // Replaces a state file atomically and durably. A failure after the new file is in place
  // throws platform::PlacedNotFlushed (platform/files.hpp).
  std::function<void(const std::filesystem::path&, std::string_view)> writeStateFile;
  // Returns once every file and folder under the folder is on disk, the folder included.
  std::function<void(const std::filesystem::path&, const std::stop_token& stop)> flushTree;
};

// The tools of this platform; the code-signature check trusts `publisher`'s code-signing key.
InstallTools defaultInstallTools(const Publisher& publisher);

}  // namespace brisvale
