#include "support/tls.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

#include "support/support.hpp"

namespace brisvale::testing {
namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificate: ") + what);
  }
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "extension");
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  require(added, "add extension");
}

// Makes a certificate for a new P-256 key; self-signed when `issuer` is empty.
TlsIdentity issue(const std::string& commonName, const TlsIdentity* issuer, bool authority) {
  static std::atomic<long> serial{1};
  TlsIdentity made{std::shared_ptr<X509>(X509_new(), X509Free{}),
                   std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), KeyFree{})};
  require(made.certificate && made.key, "allocation");
  X509* certificate = made.certificate.get();
  X509* signer = issuer != nullptr ? issuer->certificate.get() : certificate;
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : made.key.get();

  require(X509_set_version(certificate, 2) == 1, "version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++) == 1, "serial");
  require(X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) != nullptr, "not before");
  require(X509_gmtime_adj(X509_getm_notAfter(certificate), 7L * 24 * 3600) != nullptr, "not after");
  require(X509_set_pubkey(certificate, made.key.get()) == 1, "public key");
  X509_NAME* subject = X509_get_subject_name(certificate);
  require(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0) == 1,
          "subject");
  require(X509_set_issuer_name(certificate, X509_get_subject_name(signer)) == 1, "issuer");
  if (authority) {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    addExtension(certificate, signer, NID_subject_alt_name, ("DNS:" + commonName).c_str());
  }
  require(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "signature");
  return made;
}

const TlsIdentity& authority() {
  static const TlsIdentity identity = issue("Brisvale Test CA", nullptr, true);
  return identity;
}

struct CAFile {
  TemporaryFolder folder;
  std::filesystem::path path = folder / "test-ca.pem";

  CAFile() {
    BIO* out = BIO_new(BIO_s_mem());
    require(out != nullptr && PEM_write_bio_X509(out, authority().certificate.get()) == 1, "PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    writeFile(path, pem);
  }
};

}  // namespace

const std::filesystem::path& testCAFile() {
  static const CAFile file;
  return file.path;
}

TlsIdentity serverIdentity(const std::string& host) {
  return issue(host, &authority(), false);
}

}  // namespace brisvale::testing
