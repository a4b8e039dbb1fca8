// Key rotation: an offline root key certifies the key that signs release manifests, so a
// leaked or lost release key is replaced by publishing a new certificate instead of a new
// launcher. A manifest document may carry the optional member "certificate", an object of the
// envelope's form whose payload is a KeyCertificate (manifest/release.hpp) and whose signature
// is a root key's. Epochs only go up: a launcher keeps the highest one it has accepted
// (store/key_epoch.hpp), so that a manifest signed under a replaced key is refused.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "manifest/release.hpp"

namespace brisvale {

// What is wrong with a certificate, for the publisher's tool to name; the launcher refuses
// every one of them alike.
enum class CertificateCheck {
  valid,
  notBase64,       // its payload or signature is not strict base64
  notByRootKey,    // no root key's signature, or not a DER ECDSA signature
  epochBelowOne,   // key_epoch 0 or less: epoch 0 is the built-in key's
  keyNotP256,      // public_key is not a P-256 SubjectPublicKeyInfo PEM
  expiryNotADate,  // expires_at is not in the release's date form
  expired,         // only for a fresh manifest: expires_at is not later than now
};

struct CheckedCertificate {
  CertificateCheck check = CertificateCheck::notByRootKey;
  KeyCertificate certificate;  // as decoded, once its signature is proven
};

// The "certificate" member of a manifest document's JSON, or nullptr when it is absent or
// null.
const nlohmann::json* certificateMember(const nlohmann::json& document);

// Checks a certificate member against `rootPublicKeys`: its signature, then the decoded
// certificate's epoch, key and expiry, the expiry compared with the clock only when `fresh`.
// A member that is not of the envelope's form, or a proven payload that is not the JSON of
// a KeyCertificate, throws the JSON library's error, as a manifest's envelope and release do.
CheckedCertificate checkCertificate(const nlohmann::json& member,
                                    const std::vector<std::string>& rootPublicKeys, bool fresh);

}  // namespace brisvale
