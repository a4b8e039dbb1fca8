#include "publish/launcher_rules.hpp"

#include <boost/url/parse.hpp>
#include <chrono>
#include <regex>

#include "manifest/base64.hpp"
#include "manifest/certificate.hpp"
#include "manifest/internet_date.hpp"
#include "manifest/signature.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "publish/rollout.hpp"
#include "publish/signing.hpp"

namespace brisvale {
namespace {

// A text value as the line shows it: an empty one would vanish between two spaces.
std::string shown(std::string_view text) {
  return text.empty() ? std::string("\"\"") : std::string(text);
}

BrokenRule incompatible(std::string line) {
  return {std::move(line), failureMessage(FailureKind::incompatible)};
}

BrokenRule contentInvalid(std::string line) {
  return {std::move(line), failureMessage(FailureKind::contentInvalid)};
}

// The date form without its ranges: a text of this shape that still does not parse names a
// day or a time that does not exist.
bool hasInternetDateShape(const std::string& text) {
  static const std::regex shape(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{1,9}(Z|[+-]\d{2}:\d{2}))");
  return std::regex_match(text, shape);
}

std::optional<BrokenRule> brokenCompatibility(const Release& release,
                                              const TargetPlatform& platform, bool fresh) {
  if (release.schema != 1) {
    return incompatible("schema " + std::to_string(release.schema) + " must be 1");
  }
  if (release.platform != platform.name) {
    return incompatible("platform " + shown(release.platform) + " must be " + platform.name);
  }
  if (release.build < 0) {
    return incompatible("build " + std::to_string(release.build) + " must be 0 or greater");
  }
  std::optional<Instant> expiry = parseInternetDate(release.expires_at);
  if (!expiry) {
    if (hasInternetDateShape(release.expires_at)) {
      return incompatible("expires_at " + release.expires_at +
                          " is not a date and time that exists");
    }
    return incompatible("expires_at " + shown(release.expires_at) +
                        " must carry milliseconds and a zone, e.g. 2026-12-31T00:00:00.000Z");
  }
  const Instant now =
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  if (fresh && *expiry <= now) {
    return incompatible("expires_at " + release.expires_at + " is in the past");
  }
  return std::nullopt;
}

}  // namespace

std::optional<BrokenRule> brokenAddress(const std::string& text, std::string_view host,
                                        std::string_view member, std::string_view folder,
                                        std::string_view suffix) {
  const std::string name(member);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    return contentInvalid(name + " \"" + text + "\" is not a URL");
  }
  const boost::urls::url_view& url = *parsed;
  if (url.scheme() != "https") {
    return contentInvalid(name + " scheme " + std::string(url.scheme()) + " must be https");
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    return contentInvalid(name + " " + text + " names no host");
  }
  if (url.encoded_host() != host) {
    return contentInvalid(name + " host " + std::string(url.encoded_host()) +
                          " is not the launcher's host " + std::string(host));
  }
  if (url.has_port()) {
    return contentInvalid(
        name + " must name no port, not even 443 (it names :" + std::string(url.port()) + ")");
  }
  if (url.has_userinfo()) {
    return contentInvalid(name + " must carry no user name or password (it carries " +
                          std::string(url.encoded_userinfo()) + "@)");
  }
  if (url.has_query()) {
    return contentInvalid(name + " must carry no query, not even an empty one (it carries ?" +
                          std::string(url.encoded_query()) + ")");
  }
  if (url.has_fragment()) {
    return contentInvalid(name + " must carry no fragment, not even an empty one (it carries #" +
                          std::string(url.encoded_fragment()) + ")");
  }
  const std::string path = url.path();
  const std::string_view pathView = path;
  bool named = pathView.size() > folder.size() + suffix.size() && pathView.starts_with(folder) &&
               pathView.ends_with(suffix);
  for (std::size_t i = folder.size(); named && i < path.size() - suffix.size(); ++i) {
    const char c = path[i];
    named = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-';
  }
  if (!named) {
    return contentInvalid(name + " path " + shown(path) + " must be " + std::string(folder) +
                          "NAME" + std::string(suffix) +
                          R"(, NAME of ASCII letters, digits, ".", "_" and "-")");
  }
  return std::nullopt;
}

namespace {

std::optional<BrokenRule> brokenSize(const char* name, const std::optional<std::int64_t>& value,
                                     std::int64_t largest) {
  if (!value) {
    return contentInvalid(std::string(name) + " is missing");
  }
  if (*value < 1 || *value > largest) {
    return contentInvalid(std::string(name) + " " + std::to_string(*value) + " must be from 1 to " +
                          std::to_string(largest));
  }
  return std::nullopt;
}

std::optional<BrokenRule> brokenPackage(const Release& release, std::string_view host,
                                        const TargetPlatform& platform) {
  if (!release.url) {
    return contentInvalid("url is missing: a release with available true must name its package");
  }
  if (auto broken = brokenAddress(*release.url, host, "url", "/releases/packages/", ".zip")) {
    return broken;
  }
  if (!release.entry) {
    return contentInvalid("entry is missing: it must be " + platform.bundle);
  }
  if (*release.entry != platform.bundle) {
    return contentInvalid("entry " + shown(*release.entry) + " must be " + platform.bundle);
  }
  if (auto broken = brokenSize("bytes", release.bytes, kLargestPackage)) {
    return broken;
  }
  if (auto broken = brokenSize("unpacked_bytes", release.unpacked_bytes, kLargestUnpacked)) {
    return broken;
  }
  if (!release.sha256) {
    return contentInvalid("sha256 is missing");
  }
  if (!isLowerHexHash(*release.sha256)) {
    return contentInvalid("sha256 " + shown(*release.sha256) +
                          " must be 64 lower-case hexadecimal digits");
  }
  return std::nullopt;
}

std::string fingerprintOrNothing(std::string_view publicKeyPem) {
  try {
    return " (SHA-256 fingerprint " + publicKeyFingerprint(publicKeyPem) + ")";
  } catch (const KeyError&) {
    return {};
  }
}

// What is wrong with a certificate that checkCertificate refused, for the publisher.
std::string certificateLine(const CheckedCertificate& checked,
                            const std::vector<std::string>& rootPublicKeys) {
  const KeyCertificate& certificate = checked.certificate;
  switch (checked.check) {
    case CertificateCheck::notBase64:
      return "the certificate's payload or signature is not strict base64 (padded, no spaces or "
             "line breaks)";
    case CertificateCheck::notByRootKey: {
      std::string line = "the certificate's signature does not verify with the root key";
      for (const std::string& root : rootPublicKeys) {
        line += fingerprintOrNothing(root);
      }
      return line + ": another key certified it, or the certificate was changed";
    }
    case CertificateCheck::epochBelowOne:
      return "certificate key_epoch " + std::to_string(certificate.key_epoch) +
             " must be 1 or more";
    case CertificateCheck::keyNotP256:
      return "the certificate's public_key is not a P-256 public key";
    case CertificateCheck::expiryNotADate:
      return "certificate expires_at " + shown(certificate.expires_at) +
             " must carry milliseconds and a zone, e.g. 2028-12-31T00:00:00.000Z";
    case CertificateCheck::expired:
      return "the certificate expired at " + certificate.expires_at;
    case CertificateCheck::valid:
      break;
  }
  return {};
}

}  // namespace

std::optional<BrokenRule> brokenReleaseRule(const Release& release, std::string_view host,
                                            bool fresh, const TargetPlatform& platform) {
  if (auto broken = brokenCompatibility(release, platform, fresh)) {
    return broken;
  }
  if (release.available) {
    if (auto broken = brokenPackage(release, host, platform)) {
      return broken;
    }
  }
  return brokenControlRule(release, host);
}

std::optional<BrokenRule> brokenRule(std::string_view document, const Publisher& publisher,
                                     bool fresh) {
  if (document.size() > kLargestManifest) {
    return BrokenRule{"the manifest is " + std::to_string(document.size()) +
                          " bytes; the launcher reads at most " + std::to_string(kLargestManifest),
                      failureMessage(FailureKind::manifestTooLarge)};
  }
  Envelope envelope = decodeEnvelope(document);
  auto payload = decodeBase64(envelope.payload);
  if (!payload) {
    return BrokenRule{"payload is not strict base64 (padded, no spaces or line breaks)",
                      failureMessage(FailureKind::signatureInvalid)};
  }
  auto signature = decodeBase64(envelope.signature);
  if (!signature) {
    return BrokenRule{"signature is not strict base64 (padded, no spaces or line breaks)",
                      failureMessage(FailureKind::signatureInvalid)};
  }
  // With root keys, as in the launcher: a certified document is proven with the key its
  // certificate vouches for, once the certificate holds.
  std::string signingKey = publisher.releasePublicKey;
  if (!publisher.rootPublicKeys.empty()) {
    const nlohmann::json parsed = nlohmann::json::parse(document);
    if (const nlohmann::json* member = certificateMember(parsed)) {
      CheckedCertificate checked = checkCertificate(*member, publisher.rootPublicKeys, fresh);
      if (checked.check != CertificateCheck::valid) {
        return BrokenRule{certificateLine(checked, publisher.rootPublicKeys),
                          failureMessage(FailureKind::signatureInvalid)};
      }
      signingKey = std::move(checked.certificate.public_key);
    }
  }
  switch (checkSignature(signingKey, *signature, *payload)) {
    case SignatureCheck::badKey:
      return BrokenRule{"the public key is not a P-256 public key",
                        failureMessage(FailureKind::signatureInvalid)};
    case SignatureCheck::badEncoding:
      return BrokenRule{"signature is not a DER ECDSA signature",
                        failureMessage(FailureKind::signatureInvalid)};
    case SignatureCheck::doesNotVerify:
      return BrokenRule{"the signature does not verify with the public key" +
                            fingerprintOrNothing(signingKey) +
                            ": another key signed it, or the payload was changed",
                        failureMessage(FailureKind::signatureInvalid)};
    case SignatureCheck::valid:
      break;
  }
  return brokenReleaseRule(decodeRelease(*payload), publisher.host, fresh, publisher.platform);
}

}  // namespace brisvale
