#include "publish/signing.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include "manifest/base64.hpp"
#include "manifest/openssl_key.hpp"
#include "manifest/release.hpp"
#include "manifest/signature.hpp"

namespace brisvale {
namespace {

[[noreturn]] void opensslFailure(const std::string& what) {
  throw KeyError(withOpenSslReason(what));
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

// A DER ECDSA signature of `message` with SHA-256 by the P-256 private key.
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

// "RSA", "ED25519", or for an elliptic-curve key "EC" and its curve.
std::string keyType(const EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  std::string type = name != nullptr ? name : "unknown";
  char group[64] = {};
  size_t length = 0;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &length) == 1) {
    type += " " + std::string(group, length);
  }
  return type;
}

}  // namespace

KeyDescription describeKey(std::string_view pem) {
  using Kind = KeyDescription::Kind;
  bool askedForPassphrase = false;
  Bio privateBio = memoryBio(pem);
  // The reader asks for a passphrase only for an encrypted key; answering with none makes
  // it fail, and the question is how an encrypted key is told from text that holds no key.
  Key privateKey(privateBio ? PEM_read_bio_PrivateKey(
                                  privateBio.get(), nullptr,
                                  [](char*, int, int, void* asked) {
                                    *static_cast<bool*>(asked) = true;
                                    return 0;
                                  },
                                  &askedForPassphrase)
                            : nullptr);
  ERR_clear_error();
  if (privateKey) {
    return {Kind::privateKey, isP256(privateKey.get()), keyType(privateKey.get())};
  }
  if (askedForPassphrase) {
    return {Kind::encryptedPrivate, false, {}};
  }
  Bio publicBio = memoryBio(pem);
  Key publicKey(publicBio ? PEM_read_bio_PUBKEY(publicBio.get(), nullptr, nullptr, nullptr)
                          : nullptr);
  ERR_clear_error();
  if (publicKey) {
    return {Kind::publicKey, isP256(publicKey.get()), keyType(publicKey.get())};
  }
  return {};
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

std::string publicKeyFingerprint(std::string_view publicKeyPem) {
  Bio bio = memoryBio(publicKeyPem);
  Key key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || !isP256(key.get())) {
    throw KeyError("not a P-256 public key");
  }
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key.get(), &der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  bool hashed = length > 0 && EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength,
                                         EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed) {
    opensslFailure("cannot compute the key's fingerprint");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < digestLength; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string signedDocument(std::string_view payload, std::string_view privateKeyPem,
                           std::string_view certificate) {
  Envelope envelope{encodeBase64(payload), encodeBase64(sign(privateKeyPem, payload))};
  nlohmann::ordered_json document = toJson(envelope);
  if (!certificate.empty()) {
    document["certificate"] = nlohmann::ordered_json::parse(certificate);
  }
  return document.dump() + "\n";
}

}  // namespace brisvale
