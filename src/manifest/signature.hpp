// ECDSA P-256 with SHA-256 over OpenSSL 3: the verification every manifest passes, and the
// signing and key generation the publisher's tool and the tests use, so that both sides
// share one implementation.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brisvale {

enum class SignatureCheck {
  valid,
  badKey,        // the PEM text is not a P-256 SubjectPublicKeyInfo key
  badEncoding,   // the signature is not a strict DER SEQUENCE of two INTEGERs
  doesNotVerify  // well-formed, but not a signature of this message by this key
};

SignatureCheck checkSignature(std::string_view publicKeyPem, std::string_view derSignature,
                              std::string_view message);

struct KeyPair {
  std::string privateKeyPem;  // PKCS#8, unencrypted
  std::string publicKeyPem;   // SubjectPublicKeyInfo
};

// A fresh P-256 key pair.
KeyPair generateKeyPair();

// Thrown for a private key that cannot be loaded or is not P-256, and for a failure inside
// OpenSSL; `what()` carries OpenSSL's own reason where it has one.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `what`, followed by OpenSSL's own reason for its latest failure when it recorded one; the
// thread's OpenSSL error queue is cleared.
std::string withOpenSslReason(const std::string& what);

// The public half of a PKCS#8 P-256 private key, as SubjectPublicKeyInfo PEM.
std::string publicKeyOf(std::string_view privateKeyPem);

// How a publisher tells keys apart: the SHA-256 of the key's DER SubjectPublicKeyInfo, as 64
// lower-case hexadecimal digits. The build prints the same value for each key it builds in
// (cmake/BrisvaleKeyCheck.cmake). Throws KeyError unless the text is a P-256 public key.
std::string publicKeyFingerprint(std::string_view publicKeyPem);

// A DER ECDSA signature of `message` with SHA-256 by the P-256 private key.
std::string sign(std::string_view privateKeyPem, std::string_view message);

// The manifest document for `payload`: {"payload": base64, "signature": base64}.
std::string signedDocument(std::string_view payload, std::string_view privateKeyPem);

}  // namespace brisvale
