// The publisher's side of ECDSA P-256 with SHA-256: key generation and signing. It accepts
// exactly the keys the launcher's check accepts (manifest/signature.hpp), and a document it
// signs is checked by that same code before it is written anywhere.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace brisvale {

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

// What a PEM file holds, as far as the publisher needs to tell keys apart.
struct KeyDescription {
  enum class Kind {
    none,              // no key the tool can read
    encryptedPrivate,  // a private key under a passphrase; the tool never asks for one
    privateKey,
    publicKey,
  };
  Kind kind = Kind::none;
  // For a private or public key: whether it is an ECDSA P-256 key, the only kind the
  // launcher accepts, and its type as a reader would name it ("RSA", "EC secp384r1").
  bool p256 = false;
  std::string type;
};
KeyDescription describeKey(std::string_view pem);

// The public half of a PKCS#8 P-256 private key, as SubjectPublicKeyInfo PEM.
std::string publicKeyOf(std::string_view privateKeyPem);

// How a publisher tells keys apart: the SHA-256 of the key's DER SubjectPublicKeyInfo, as 64
// lower-case hexadecimal digits. The build prints the same value for each key it builds in
// (cmake/BrisvaleKeyCheck.cmake). Throws KeyError unless the text is a P-256 public key.
std::string publicKeyFingerprint(std::string_view publicKeyPem);

// The manifest document for `payload`: {"payload": base64, "signature": base64}, the
// signature a DER ECDSA signature of the payload bytes with SHA-256 by the private key. With
// `certificate`, the JSON text of a certificate (publish/certify.hpp), the document carries
// it as its member "certificate".
std::string signedDocument(std::string_view payload, std::string_view privateKeyPem,
                           std::string_view certificate = {});

}  // namespace brisvale
