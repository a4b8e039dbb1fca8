#include "publish/certify.hpp"

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "manifest/base64.hpp"
#include "manifest/certificate.hpp"
#include "manifest/internet_date.hpp"
#include "platform/files.hpp"
#include "publish/expiry.hpp"
#include "publish/inputs.hpp"
#include "publish/signing.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const fs::path& path, const std::string& problem) {
  throw std::runtime_error(path.string() + " " + problem);
}

Instant now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The certificate's expiry: the date given, or the span from now; a bare number is days.
std::string certificateExpiry(const CertifyOptions& options) {
  if (options.expiresIn.empty() == options.expires.empty()) {
    throw std::runtime_error("give exactly one of --expires and --expires-in");
  }
  if (!options.expires.empty()) {
    const std::optional<Instant> expiry = parseInternetDate(options.expires);
    if (!expiry) {
      throw std::runtime_error(
          "--expires " + options.expires +
          " must carry milliseconds and a zone, e.g. 2028-12-31T00:00:00.000Z");
    }
    if (*expiry <= now()) {
      throw std::runtime_error("--expires " + options.expires +
                               " is in the past: the launcher refuses an expired certificate");
    }
    return options.expires;
  }
  std::string span = options.expiresIn;
  if (!span.empty() && span.find_first_not_of("0123456789") == std::string::npos) {
    span += 'd';
  }
  std::optional<std::string> expiry = expiryAfter(span, now());
  if (!expiry) {
    throw std::runtime_error("--expires-in " + options.expiresIn +
                             " is not a duration: give a whole number of days above 0 (365), or "
                             "a number and d, h or m");
  }
  return *expiry;
}

}  // namespace

std::string signedCertificate(const KeyCertificate& certificate,
                              std::string_view rootPrivateKeyPem) {
  return signedDocument(toJson(certificate).dump(), rootPrivateKeyPem);
}

CertificateFile readCertificateFile(const fs::path& path) {
  std::string text = readInputFile(path);
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  const char* notOne = "holds no certificate: give the file brisvale-publish certify wrote";
  if (!value.is_object() || !value.contains("payload") || !value.contains("signature") ||
      !value["payload"].is_string() || !value["signature"].is_string()) {
    refuse(path, notOne);
  }
  std::optional<std::string> payload = decodeBase64(value["payload"].get<std::string>());
  if (!payload || !decodeBase64(value["signature"].get<std::string>())) {
    refuse(path, "holds a certificate whose payload or signature is not strict base64");
  }
  try {
    KeyCertificate certificate = decodeKeyCertificate(*payload);
    return {std::move(text), std::move(certificate)};
  } catch (const nlohmann::json::exception&) {
    refuse(path, notOne);
  }
}

std::vector<std::string> readRootPublicKeysFile(const fs::path& path) {
  const std::string text = readInputFile(path);
  if (text.find("PRIVATE KEY-----") != std::string::npos) {
    refuse(path,
           "holds a private key; this needs the root public keys (keygen --root wrote "
           "each beside its private key)");
  }
  constexpr std::string_view end = "-----END PUBLIC KEY-----";
  std::vector<std::string> keys;
  std::string_view rest = text;
  for (std::size_t at = rest.find(end); at != std::string_view::npos; at = rest.find(end)) {
    std::string pem(rest.substr(0, at + end.size()));
    pem += '\n';
    const KeyDescription key = describeKey(pem);
    if (key.kind != KeyDescription::Kind::publicKey || !key.p256) {
      refuse(path, "holds a block that is not a P-256 public key");
    }
    keys.push_back(std::move(pem));
    rest.remove_prefix(at + end.size());
  }
  if (keys.empty() || keys.size() > 2 || rest.find_first_not_of("\r\n") != std::string::npos) {
    refuse(path, "must hold one or two P-256 public keys and nothing else");
  }
  return keys;
}

void requireUsableCertificate(const CertificateFile& file, const fs::path& path,
                              std::string_view signingPrivateKeyPem,
                              std::string_view manifestExpiry) {
  const KeyCertificate& certificate = file.certificate;
  const std::string signer = publicKeyFingerprint(publicKeyOf(signingPrivateKeyPem));
  std::string certified;
  try {
    certified = publicKeyFingerprint(certificate.public_key);
  } catch (const KeyError&) {
    refuse(path, "certifies no P-256 public key");
  }
  if (certified != signer) {
    refuse(path, "certifies the key with SHA-256 fingerprint " + certified +
                     ", not the signing key's public half (" + signer +
                     "): sign with the key it certifies");
  }
  const std::optional<Instant> expiry = parseInternetDate(certificate.expires_at);
  if (!expiry || *expiry <= now()) {
    refuse(path, "expired at " + certificate.expires_at +
                     ": launchers refuse it; certify the key again (certify)");
  }
  const std::optional<Instant> manifestEnd = parseInternetDate(manifestExpiry);
  if (manifestEnd && *expiry < *manifestEnd) {
    std::cerr << "brisvale-publish: warning: " << path.string() << " expires at "
              << certificate.expires_at << ", before the manifest (" << manifestExpiry
              << "); launchers refuse the manifest from then on\n";
  }
}

std::string certifiedKeyOf(std::string_view document,
                           const std::vector<std::string>& rootPublicKeys) {
  const nlohmann::json parsed = nlohmann::json::parse(document);
  const nlohmann::json* member = certificateMember(parsed);
  if (member == nullptr) {
    throw std::logic_error("the manifest carries no certificate");
  }
  return checkCertificate(*member, rootPublicKeys, false).certificate.public_key;
}

int certify(const CertifyOptions& options) {
  checkOutputFile(options.out);
  const std::string rootKey = readPrivateKeyFile(options.rootKey);
  const std::string releaseKey = readPublicKeyFile(options.publicKey);
  if (options.epoch < 1) {
    throw std::runtime_error("--epoch " + std::to_string(options.epoch) +
                             " must be 1 or more: epoch 0 is the release key built into the "
                             "launchers");
  }
  if (publicKeyFingerprint(publicKeyOf(rootKey)) == publicKeyFingerprint(releaseKey)) {
    throw std::runtime_error(
        options.publicKey + " is the public half of the root key " + options.rootKey +
        ": a root key only certifies, and stays offline; certify a release key of its own "
        "(keygen)");
  }
  const KeyCertificate certificate{
      .key_epoch = options.epoch,
      .public_key = releaseKey,
      .expires_at = certificateExpiry(options),
  };
  platform::writeFileAtomically(options.out, signedCertificate(certificate, rootKey));
  std::cout << options.out << ": epoch " << certificate.key_epoch << ", key SHA-256 fingerprint "
            << publicKeyFingerprint(releaseKey) << ", expires " << certificate.expires_at << '\n';
  return 0;
}

}  // namespace brisvale
