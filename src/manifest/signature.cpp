#include "manifest/signature.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "manifest/base64.hpp"
#include "manifest/release.hpp"

namespace brisvale {
namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

[[noreturn]] void opensslFailure(const std::string& what) {
  throw KeyError(withOpenSslReason(what));
}

Bio memoryBio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return false;
  }
  char group[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &length) != 1) {
    return false;
  }
  return std::string_view(group, length) == SN_X9_62_prime256v1;
}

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

Key loadPrivateKey(std::string_view pem) {
  Bio bio = memoryBio(pem);
  // An empty passphrase callback: the tool never prompts on a terminal for a key.
  Key key(bio ? PEM_read_bio_PrivateKey(
                    bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
              : nullptr);
  if (!key) {
    opensslFailure("cannot read the private key");
  }
  if (!isP256(key.get())) {
    throw KeyError("the private key is not an ECDSA P-256 key");
  }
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

std::string pemOf(int (*write)(BIO*, const EVP_PKEY*), const EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), key) != 1) {
    opensslFailure("cannot encode the key");
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<size_t>(length)};
}

int writePrivate(BIO* bio, const EVP_PKEY* key) {
  return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
}

int writePublic(BIO* bio, const EVP_PKEY* key) {
  return PEM_write_bio_PUBKEY(bio, key);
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

KeyPair generateKeyPair() {
  Key key(EVP_EC_gen(SN_X9_62_prime256v1));
  if (!key) {
    opensslFailure("cannot generate a P-256 key");
  }
  return {pemOf(writePrivate, key.get()), pemOf(writePublic, key.get())};
}

std::string publicKeyOf(std::string_view privateKeyPem) {
  Key key = loadPrivateKey(privateKeyPem);
  return pemOf(writePublic, key.get());
}

std::string sign(std::string_view privateKeyPem, std::string_view message) {
  Key key = loadPrivateKey(privateKeyPem);
  DigestContext context(EVP_MD_CTX_new());
  size_t length = 0;
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    opensslFailure("cannot sign");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    opensslFailure("cannot sign");
  }
  signature.resize(length);
  return signature;
}

std::string signedDocument(std::string_view payload, std::string_view privateKeyPem) {
  Envelope envelope{encodeBase64(payload), encodeBase64(sign(privateKeyPem, payload))};
  return toJson(envelope).dump() + "\n";
}

}  // namespace brisvale
