/*
 * Finds the optional certificate in a manifest document and decides whether a root key vouches for
 * it. The signature is checked over the decoded payload bytes, and only then is that payload read
 * as a certificate. Failures before that point return an empty certificate.
 */
#include "manifest/certificate.hpp"

#include <chrono>

#include "manifest/base64.hpp"
#include "manifest/internet_date.hpp"
#include "manifest/signature.hpp"

namespace brisvale {

const nlohmann::json* certificateMember(const nlohmann::json& document) {
  if (!document.is_object()) {
    return nullptr;
  }
  auto found = document.find("certificate");
  // The pointer leads into `document`, so it must not outlive it.
  return found == document.end() || found->is_null() ? nullptr : &*found;
}

CheckedCertificate checkCertificate(const nlohmann::json& member,
                                    const std::vector<std::string>& rootPublicKeys, bool fresh) {
  const Envelope envelope = envelopeFromJson(member);
  auto payload = decodeBase64(envelope.payload);
  auto signature = decodeBase64(envelope.signature);
  if (!payload || !signature) {
    return {CertificateCheck::notBase64, {}};
  }
  // One matching root key is enough; an empty list ends in notByRootKey.
  bool signedByRoot = false;
  for (const std::string& root : rootPublicKeys) {
    if (checkSignature(root, *signature, *payload) == SignatureCheck::valid) {
      signedByRoot = true;
      break;
    }
  }
  if (!signedByRoot) {
    return {CertificateCheck::notByRootKey, {}};
  }
  // From here the certificate is returned filled in even when a later check fails, so callers must
  // look at `check` first.
  CheckedCertificate checked{CertificateCheck::valid, decodeKeyCertificate(*payload)};
  const KeyCertificate& certificate = checked.certificate;
  const std::optional<Instant> expiry = parseInternetDate(certificate.expires_at);
  // The first failure wins: epoch 0 with an expired date reports epochBelowOne. The expiry is
  // dereferenced only after the branch for an unreadable date.
  if (certificate.key_epoch < 1) {
    checked.check = CertificateCheck::epochBelowOne;
  } else if (!isP256PublicKey(certificate.public_key)) {
    checked.check = CertificateCheck::keyNotP256;
  } else if (!expiry) {
    checked.check = CertificateCheck::expiryNotADate;
  } else if (fresh && *expiry <= std::chrono::floor<std::chrono::microseconds>(
                                     std::chrono::system_clock::now())) {
    // Stored manifests keep their certificate's word after it expires, as they keep their
    // release's, so that an installed build stays launchable.
    checked.check = CertificateCheck::expired;
  }
  return checked;
}

}  // namespace brisvale
