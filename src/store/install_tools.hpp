// The steps of an install that stand in for the home platform's own services. Each is a
// seam: the launcher uses defaultInstallTools(), tests replace single members.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/publisher.hpp"

namespace brisvale {

struct InstallTools {
  // Free bytes on the file system holding the path; a failed query throws.
  std::function<std::uintmax_t(const std::filesystem::path&)> freeSpace;
  // Unpacks the zip archive into the existing, empty content folder. `names` are its entries'
  // names as validateZip returned them.
  std::function<void(const std::filesystem::path& archive, const std::filesystem::path& content,
                     const std::vector<std::string>& names)>
      extract;
  // Throws unless the application bundle's code signature holds, deeply and strictly.
  std::function<void(const std::filesystem::path& app)> checkCodeSignature;
  // Replaces a state file atomically and durably. A failure after the new file is in place
  // throws platform::PlacedNotFlushed (platform/files.hpp).
  std::function<void(const std::filesystem::path&, std::string_view)> writeStateFile;
  // Returns once every file and folder under the folder is on disk, the folder included.
  std::function<void(const std::filesystem::path&)> flushTree;
};

// The tools of this platform; the code-signature check trusts `publisher`'s code-signing key.
InstallTools defaultInstallTools(const Publisher& publisher);

}  // namespace brisvale
