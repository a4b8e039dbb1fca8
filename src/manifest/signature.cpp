#include "manifest/signature.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <memory>
#include <mutex>

#include "manifest/openssl_key.hpp"

namespace brisvale {
namespace {

using Signature = std::unique_ptr<ECDSA_SIG, OpenSslFree<ECDSA_SIG_free>>;
using SharedKey = std::shared_ptr<EVP_PKEY>;

SharedKey decodePublicKey(std::string_view pem) {
  Bio bio = memoryBio(pem);
  SharedKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                EVP_PKEY_free);
  ERR_clear_error();
  if (!key || !isP256(key.get())) {
    return nullptr;
  }
  return key;
}

// Decoding a PEM key through OpenSSL 3's decoder framework costs several times the
// signature check itself, and the launcher only ever uses its few built-in keys, so decoded
// keys are kept. A decoded EVP_PKEY may be used for verification on many threads at once.
SharedKey loadPublicKey(std::string_view pem) {
  static std::mutex mutex;
  static std::map<std::string, SharedKey, std::less<>> keys;
  std::lock_guard lock(mutex);
  if (auto found = keys.find(pem); found != keys.end()) {
    return found->second;
  }
  SharedKey key = decodePublicKey(pem);
  if (keys.size() >= 8) {
    keys.clear();
  }
  keys.emplace(std::string(pem), key);
  return key;
}

// Strict DER: d2i accepts some BER forms and ignores trailing bytes, so the parsed value
// must re-encode to exactly the input.
bool strictDer(std::string_view der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* cursor = start;
  Signature parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  if (!parsed || cursor != start + der.size()) {
    return false;
  }
  unsigned char* encoded = nullptr;
  int length = i2d_ECDSA_SIG(parsed.get(), &encoded);
  bool same = length >= 0 && static_cast<size_t>(length) == der.size() &&
              std::string_view(reinterpret_cast<char*>(encoded), der.size()) == der;
  OPENSSL_free(encoded);
  return same;
}

}  // namespace

std::string withOpenSslReason(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  return text;
}

bool isP256PublicKey(std::string_view publicKeyPem) {
  return loadPublicKey(publicKeyPem) != nullptr;
}

SignatureCheck checkSignature(std::string_view publicKeyPem, std::string_view derSignature,
                              std::string_view message) {
  SharedKey key = loadPublicKey(publicKeyPem);
  if (!key) {
    return SignatureCheck::badKey;
  }
  if (!strictDer(derSignature)) {
    ERR_clear_error();
    return SignatureCheck::badEncoding;
  }
  DigestContext context(EVP_MD_CTX_new());
  int result = 0;
  if (context &&
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1) {
    result =
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(derSignature.data()),
                         derSignature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size());
  }
  ERR_clear_error();
  // OpenSSL reports errors as negative values; only exactly 1 means a valid signature.
  return result == 1 ? SignatureCheck::valid : SignatureCheck::doesNotVerify;
}

}  // namespace brisvale
