/*
 * Wraps PEM or other text for OpenSSL to read and recognises P-256 keys by type and group name.
 */
#include "manifest/openssl_key.hpp"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

namespace brisvale {

Bio memoryBio(std::string_view text) {
  // The BIO reads the caller's bytes in place, so `text` must outlive it.
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

bool isP256(const EVP_PKEY* key) {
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

}  // namespace brisvale
