// What the signature check here and the publisher's signing share of OpenSSL: owning
// handles and the one test of a key's curve, so that both sides accept the same keys.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>
#include <string_view>

namespace brisvale {

template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};
using Bio = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;

// A read-only memory BIO over `text`, or null when OpenSSL cannot make one.
Bio memoryBio(std::string_view text);

// Whether `key` is an elliptic-curve key on P-256, the only curve either side accepts.
bool isP256(const EVP_PKEY* key);

}  // namespace brisvale
