#include "publish/seal.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "hash/file_hash.hpp"
#include "platform/files.hpp"
#include "publish/signing.hpp"
#include "seal/code_seal.hpp"

namespace brisvale {

namespace fs = std::filesystem;

void seal(const fs::path& bundle, std::string_view codeSigningPrivateKeyPem) {
  const BundleContents contents = bundleContents(bundle);
  if (contents.refused) {
    throw std::runtime_error("cannot seal " + bundle.string() + ": " + *contents.refused);
  }
  std::vector<std::string> paths;
  for (const auto& [path, executable] : contents.files) {
    paths.push_back(path);
  }
  std::vector<std::string> hashes = fileHashes(bundle, paths);
  nlohmann::ordered_json payload;
  payload["folders"] = contents.folders;
  payload["files"] = nlohmann::ordered_json::array();
  std::size_t i = 0;
  for (const auto& [path, executable] : contents.files) {
    // The size bounds what the launcher reads of the file when it looks for chunks in it.
    payload["files"].push_back({{"path", path},
                                {"sha256", hashes[i++]},
                                {"executable", executable},
                                {"size", fs::file_size(bundle / path)}});
  }
  std::string document = signedDocument(payload.dump(), codeSigningPrivateKeyPem);
  const fs::path sealFile = bundle / kSealPath;
  fs::create_directories(sealFile.parent_path());
  platform::writeFileAtomically(sealFile, document);
}

}  // namespace brisvale
