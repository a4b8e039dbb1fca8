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

InstallTools defaultInstallTools(const Publisher& publisher) {
  return InstallTools{
      .freeSpace = platform::freeSpace,
      .extract = [](const std::filesystem::path& archive, const std::filesystem::path& content,
                    const std::vector<std::string>& names,
                    const std::stop_token& stop) { extractZip(archive, content, names, stop); },
      .checkCodeSignature = [key = publisher.codeSigningPublicKey](
                                const std::filesystem::path& app,
                                const std::stop_token& stop) { verifySeal(app, key, stop); },
      .writeStateFile = platform::writeFileAtomically,
      .flushTree = platform::flushTree,
  };
}

}  // namespace brisvale
