#include "manifest/verify.hpp"

#include <boost/url/parse.hpp>
#include <chrono>

#include "manifest/base64.hpp"
#include "manifest/certificate.hpp"
#include "manifest/internet_date.hpp"
#include "manifest/signature.hpp"

namespace brisvale {
namespace {

// ^/releases/packages/[A-Za-z0-9._-]+\.zip$
bool isPackagePath(std::string_view path) {
  constexpr std::string_view prefix = "/releases/packages/";
  constexpr std::string_view suffix = ".zip";
  if (path.size() < prefix.size() + 1 + suffix.size() || !path.starts_with(prefix) ||
      !path.ends_with(suffix)) {
    return false;
  }
  std::string_view name = path.substr(prefix.size());
  for (char c : name) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

bool compatible(const Release& release, const TargetPlatform& platform, bool fresh) {
  if (release.schema != 1 || release.platform != platform.name || release.build < 0) {
    return false;
  }
  auto expiry = parseInternetDate(release.expires_at);
  if (!expiry) {
    return false;
  }
  return !fresh ||
         *expiry > std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

bool packageValid(const Release& release, const Publisher& publisher) {
  return release.url && allowedURL(*release.url, publisher.host) && release.entry &&
         *release.entry == publisher.platform.bundle && release.bytes && *release.bytes >= 1 &&
         *release.bytes <= kLargestPackage && release.unpacked_bytes &&
         *release.unpacked_bytes >= 1 && *release.unpacked_bytes <= kLargestUnpacked &&
         release.sha256 && isLowerHexHash(*release.sha256);
}

// The payload of `envelope` exactly as signed, once its signature verifies with
// `publicKeyPem`.
std::string provenPayload(const Envelope& envelope, std::string_view publicKeyPem,
                          const UpdateFailure& signatureFailure) {
  auto payload = decodeBase64(envelope.payload);
  if (!payload) {
    throw signatureFailure;
  }
  auto signature = decodeBase64(envelope.signature);
  if (!signature) {
    throw signatureFailure;
  }
  if (checkSignature(publicKeyPem, *signature, *payload) != SignatureCheck::valid) {
    throw signatureFailure;
  }
  return std::move(*payload);
}

}  // namespace

bool isLowerHexHash(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string verifiedPayload(std::string_view document, std::string_view publicKeyPem,
                            const UpdateFailure& signatureFailure) {
  return provenPayload(decodeEnvelope(document), publicKeyPem, signatureFailure);
}

VerifiedManifest verifiedManifest(std::string_view data, const Publisher& publisher, bool fresh) {
  if (data.size() > kLargestManifest) {
    throw UpdateFailure(FailureKind::manifestTooLarge);
  }
  const nlohmann::json document = nlohmann::json::parse(data);
  const Envelope envelope = envelopeFromJson(document);
  std::string_view signingKey = publisher.releasePublicKey;
  std::int64_t keyEpoch = 0;
  std::string certifiedKey;
  // A launcher without root keys reads the member as any unlisted one: not at all.
  const nlohmann::json* certificate =
      publisher.rootPublicKeys.empty() ? nullptr : certificateMember(document);
  if (certificate != nullptr) {
    CheckedCertificate checked = checkCertificate(*certificate, publisher.rootPublicKeys, fresh);
    if (checked.check != CertificateCheck::valid) {
      throw UpdateFailure(FailureKind::signatureInvalid);
    }
    certifiedKey = std::move(checked.certificate.public_key);
    signingKey = certifiedKey;
    keyEpoch = checked.certificate.key_epoch;
  }
  const std::string payload =
      provenPayload(envelope, signingKey, UpdateFailure(FailureKind::signatureInvalid));
  VerifiedManifest verified{decodeRelease(payload), keyEpoch};
  const Release& release = verified.release;
  if (!compatible(release, publisher.platform, fresh)) {
    throw UpdateFailure(FailureKind::incompatible);
  }
  if (release.available && !packageValid(release, publisher)) {
    throw UpdateFailure(FailureKind::contentInvalid);
  }
  return verified;
}

Release verifiedRelease(std::string_view data, const Publisher& publisher, bool fresh) {
  return verifiedManifest(data, publisher, fresh).release;
}

bool allowedURL(std::string_view text, std::string_view host) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return false;
  }
  const boost::urls::url_view& url = *parsed;
  // The host is compared as written: a percent-encoded spelling of the publisher's host is
  // not the name the HTTP client would connect to, so it does not count as that host.
  return url.scheme() == "https" && url.has_authority() && url.encoded_host() == host &&
         !url.has_port() && !url.has_userinfo() && !url.has_query() && !url.has_fragment() &&
         isPackagePath(url.path());
}

}  // namespace brisvale
