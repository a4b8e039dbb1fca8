// The platform's bundle check is the project's code seal, made with the test code key.
#include "support/bundle_signing.hpp"

#include "publish/seal.hpp"
#include "seal/code_seal.hpp"
#include "support/bundle.hpp"
#include "support/support.hpp"

namespace brisvale::testing {

void signBundle(const std::filesystem::path& app) {
  seal(app, codeKeys().privateKeyPem);
}

std::filesystem::path makeSignedBundle(const std::filesystem::path& folder) {
  return makeSealedBundle(folder);
}

void checkBundleSignature(const std::filesystem::path& app) {
  verifySeal(app, codeKeys().publicKeyPem);
}

}  // namespace brisvale::testing
