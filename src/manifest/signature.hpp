// ECDSA P-256 with SHA-256 over OpenSSL 3: the verification every manifest and every code
// seal passes. The signing side is the publisher's (tools/publish/signing.hpp) and shares
// this side's key test.
#pragma once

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

// Whether `publicKeyPem` is a P-256 SubjectPublicKeyInfo key, the only kind checkSignature
// verifies with.
bool isP256PublicKey(std::string_view publicKeyPem);

// `what`, followed by OpenSSL's own reason for its latest failure when it recorded one; the
// thread's OpenSSL error queue is cleared.
std::string withOpenSslReason(const std::string& what);

}  // namespace brisvale
