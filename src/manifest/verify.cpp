#include "manifest/verify.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "manifest/base64.hpp"
#include "manifest/certificate.hpp"
#include "manifest/internet_date.hpp"
#include "manifest/signature.hpp"

namespace brisvale {
namespace {

bool isNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// ^PREFIX[A-Za-z0-9._-]+SUFFIX$, e.g. ^/releases/packages/[A-Za-z0-9._-]+\.zip$
bool isServedPath(std::string_view path, std::string_view prefix, std::string_view suffix) {
  if (path.size() < prefix.size() + 1 + suffix.size() || !path.starts_with(prefix) ||
      !path.ends_with(suffix)) {
    return false;
  }
  std::string_view name = path.substr(prefix.size());
  for (char c : name) {
    if (!isNameCharacter(c)) {
      return false;
    }
  }
  return true;
}

bool allowedServedURL(std::string_view text, std::string_view host, std::string_view prefix,
                      std::string_view suffix) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return false;
  }
  const boost::urls::url_view& url = *parsed;
  // The host is compared as written: a percent-encoded spelling of the publisher's host is
  // not the name the HTTP client would connect to, so it does not count as that host.
  return url.scheme() == "https" && url.has_authority() && url.encoded_host() == host &&
         !url.has_port() && !url.has_userinfo() && !url.has_query() && !url.has_fragment() &&
         isServedPath(url.path(), prefix, suffix);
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
  nlohmann::json object = nlohmann::json::parse(payload);
  // The release-control members are read apart: a flaw in them is a flaw of the content,
  // judged after compatibility like the package's members, not one of the JSON.
  nlohmann::json control = nlohmann::json::object();
  if (object.is_object()) {
    for (const char* key : {"candidate", "withdrawn"}) {
      if (auto found = object.find(key); found != object.end()) {
        control[key] = std::move(*found);
        object.erase(key);
      }
    }
  }
  VerifiedManifest verified{releaseFromJson(object), keyEpoch};
  Release& release = verified.release;
  if (!compatible(release, publisher.platform, fresh)) {
    throw UpdateFailure(FailureKind::incompatible);
  }
  try {
    release.candidate = candidateOf(control);
    release.withdrawn = withdrawnOf(control);
  } catch (const nlohmann::json::exception&) {
    throw UpdateFailure(FailureKind::contentInvalid);
  }
  if ((release.available && !packageValid(release, publisher)) ||
      !controlValid(release, publisher.host)) {
    throw UpdateFailure(FailureKind::contentInvalid);
  }
  return verified;
}

Release verifiedRelease(std::string_view data, const Publisher& publisher, bool fresh) {
  return verifiedManifest(data, publisher, fresh).release;
}

bool allowedURL(std::string_view text, std::string_view host) {
  return allowedServedURL(text, host, "/releases/packages/", ".zip");
}

bool allowedCandidateURL(std::string_view text, std::string_view host) {
  return allowedServedURL(text, host, "/releases/candidates/", ".json");
}

bool validRolloutId(std::string_view rolloutId) {
  if (rolloutId.empty() || rolloutId.size() > kLongestRolloutId) {
    return false;
  }
  for (char c : rolloutId) {
    if (!isNameCharacter(c)) {
      return false;
    }
  }
  return true;
}

bool controlValid(const Release& release, std::string_view host) {
  if (const std::optional<ReleaseCandidate>& candidate = release.candidate) {
    if (!allowedCandidateURL(candidate->url, host) || !isLowerHexHash(candidate->sha256) ||
        candidate->bytes < 1 || candidate->bytes > static_cast<std::int64_t>(kLargestManifest) ||
        !validRolloutId(candidate->rollout_id) || candidate->share < 0 ||
        candidate->share > kFullShare) {
      return false;
    }
  }
  if (const std::optional<std::vector<std::int64_t>>& withdrawn = release.withdrawn) {
    if (withdrawn->size() > kMostWithdrawn) {
      return false;
    }
    for (std::int64_t build : *withdrawn) {
      if (build < 0) {
        return false;
      }
    }
  }
  return true;
}

bool isWithdrawn(const Release& release, std::int64_t build) {
  return release.withdrawn && std::find(release.withdrawn->begin(), release.withdrawn->end(),
                                        build) != release.withdrawn->end();
}

}  // namespace brisvale
