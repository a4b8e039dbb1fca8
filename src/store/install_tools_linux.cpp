// On Linux the bundle's code seal stands in for the system's code-signature check, and the
// same Info-ZIP tool whose listing was checked does the extraction. The choice lives here
// rather than in platform/ because both are built on the seal and archive units above the
// platform layer; the operating-system calls they make are platform/'s.
#include "store/install_tools.hpp"

#include "archive/extract.hpp"
#include "platform/files.hpp"
#include "platform/free_space.hpp"
#include "seal/code_seal.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

// The files the seal lists, at their sealed sizes. A seal that does not verify offers none;
// a file sealed before sizes were listed is taken at its size on disk.
std::vector<SeedFile> sealedFiles(const fs::path& bundle, const std::string& key) {
  SealListing listing;
  try {
    listing = verifiedSealListing(bundle, key);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<SeedFile> seeds;
  for (const auto& [path, file] : listing.files) {
    const fs::path where = bundle / path;
    std::optional<std::int64_t> size = file.size;
    if (!size) {
      std::error_code error;
      const std::uintmax_t onDisk = fs::file_size(where, error);
      if (error || fs::symlink_status(where, error).type() != fs::file_type::regular) {
        continue;
      }
      size = static_cast<std::int64_t>(onDisk);
    }
    seeds.push_back(SeedFile{.path = where, .size = *size});
  }
  return seeds;
}

}  // namespace

InstallTools defaultInstallTools(const Publisher& publisher) {
  return InstallTools{
      .freeSpace = platform::freeSpace,
      .extract = [](const std::filesystem::path& archive, const std::filesystem::path& content,
                    const std::vector<std::string>& names,
                    const std::stop_token& stop) { extractZip(archive, content, names, stop); },
      .checkCodeSignature = [key = publisher.codeSigningPublicKey](
                                const std::filesystem::path& app,
                                const std::stop_token& stop) { verifySeal(app, key, stop); },
      .sealedFiles = [key = publisher.codeSigningPublicKey](
                         const std::filesystem::path& app) { return sealedFiles(app, key); },
      .writeStateFile = platform::writeFileAtomically,
      .flushTree = platform::flushTree,
  };
}

}  // namespace brisvale
