// Key rotation on the publisher's side: the certificate a root key makes for a release key,
// and the reading of certificate and root key files. A certificate file (RELEASE.cert) holds
// exactly the member a manifest document carries as "certificate": the JSON text of
// {"payload": base64 of the KeyCertificate's JSON, "signature": base64 of the root key's DER
// ECDSA signature over those bytes}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/release.hpp"

namespace brisvale {

// The JSON text of the certificate for `certificate`, signed by the root key.
std::string signedCertificate(const KeyCertificate& certificate,
                              std::string_view rootPrivateKeyPem);

// A certificate file as a signer reads it: the text to embed and what it certifies. Its root
// signature is not proven here, as the signer holds no root key; the launcher proves it.
struct CertificateFile {
  std::string text;
  KeyCertificate certificate;
};
// Refuses, naming the file, one that is not a certificate in the form certify writes.
CertificateFile readCertificateFile(const std::filesystem::path& path);

// The PEMs of a file of one or two P-256 root public keys, one after the other, as the build
// takes them (BRISVALE_ROOT_PUBLIC_KEYS_FILE). Anything else is refused, naming the file.
std::vector<std::string> readRootPublicKeysFile(const std::filesystem::path& path);

// Refuses, with a line naming the rule, a certificate that a launcher would refuse for every
// manifest it is embedded in: one that does not certify the public half of
// `signingPrivateKeyPem`, or that has expired. Warns on standard error when it expires before
// `manifestExpiry`, since launchers refuse the manifest from then on.
void requireUsableCertificate(const CertificateFile& file, const std::filesystem::path& path,
                              std::string_view signingPrivateKeyPem,
                              std::string_view manifestExpiry);

// The key the certificate of `document`, a manifest already proven with `rootPublicKeys`,
// vouches for.
std::string certifiedKeyOf(std::string_view document,
                           const std::vector<std::string>& rootPublicKeys);

struct CertifyOptions {
  std::string rootKey;
  std::string publicKey;
  std::int64_t epoch = 0;
  std::string expires;
  std::string expiresIn;
  std::string out;
};

// `brisvale-publish certify`: writes the certificate of the release key at
// `options.publicKey` for epoch `options.epoch`, signed by the root key, after refusing an
// epoch below 1, an expiry in the past and the root key itself given as the release key.
int certify(const CertifyOptions& options);

}  // namespace brisvale
