// Certificates for HTTPS tests, made fresh in each test process: nothing secret is kept in
// the repository, and every test is real TLS with the client's checks on.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

namespace brisvale::testing {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// A certificate with its private key.
struct TlsIdentity {
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
};

// The PEM file of this process's test CA, to be trusted through HttpSetup::extraCAFile.
const std::filesystem::path& testCAFile();

// A server certificate for `host` (its subject alternative name), issued by the test CA.
TlsIdentity serverIdentity(const std::string& host);

}  // namespace brisvale::testing
