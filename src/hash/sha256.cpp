#include "hash/sha256.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "manifest/signature.hpp"

namespace brisvale {
namespace {

[[noreturn]] void digestFailure(const char* what) {
  throw std::runtime_error(withOpenSslReason(what));
}

// OpenSSL 3 looks an algorithm up under a global lock on every implicit use, which made
// hashing on many threads at once slower than on one; the implementation is fetched once.
const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) {
    digestFailure("SHA-256 unavailable");
  }
  return md;
}

}  // namespace

void Sha256Hasher::ContextFree::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
  if (!context_) {
    throw std::bad_alloc();
  }
  if (EVP_DigestInit_ex(context_.get(), sha256(), nullptr) != 1) {
    digestFailure("SHA-256 unavailable");
  }
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    digestFailure("SHA-256 failed");
  }
}

Sha256 Sha256Hasher::finish() {
  Sha256 digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size() ||
      EVP_DigestInit_ex(context_.get(), sha256(), nullptr) != 1) {
    digestFailure("SHA-256 failed");
  }
  return digest;
}

Sha256 sha256Of(std::string_view bytes) {
  Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string hexOf(const Sha256& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

}  // namespace brisvale
