// brisvale-publish: the publisher's side of the launcher's trust chain. Every verb runs on
// the same library code the launcher verifies with, so what it accepts the launcher accepts.
//
// Exit status: 0 on success, 1 when the work fails (the failure's own text is the last line
// on standard error), 2 on a usage error.
#include <CLI/CLI.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "manifest/signature.hpp"
#include "manifest/verify.hpp"
#include "package/file_hash.hpp"
#include "package/zip_check.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brisvale;

// A failure whose text is already complete; printed as it is.

void mustNotExist(const fs::path& path) {
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
    throw fs::filesystem_error("will not overwrite", path,
                               std::make_error_code(std::errc::file_exists));
  }
}

int keygen(const fs::path& privatePath, const fs::path& publicPath) {
  mustNotExist(privatePath);
  mustNotExist(publicPath);
  KeyPair keys = generateKeyPair();
  platform::writeNewFile(privatePath, keys.privateKeyPem, 0600);
  try {
    platform::writeNewFile(publicPath, keys.publicKeyPem, 0644);
  } catch (...) {
    // Half a key pair is of no use; take back the private half this call created.
    fs::remove(privatePath);
    throw;
  }
  return 0;
}

// The host the package address names; signing checks the address against its own host,
// since the host the launcher is built for is checked again by `verify --host`.
std::string packageHost(const Release& release) {
  if (!release.url) {
    return {};
  }
  auto parsed = boost::urls::parse_uri(*release.url);
  return parsed ? std::string(parsed->encoded_host()) : std::string();
}

int sign(const fs::path& keyPath, const std::string& out, const fs::path& releasePath) {
  std::string payload = platform::readFile(releasePath);
  Release release = decodeRelease(payload);
  std::string privateKey = platform::readFile(keyPath);
  std::string document = signedDocument(payload, privateKey);
  Publisher publisher{packageHost(release), publicKeyOf(privateKey), {}};
  try {
    verifiedRelease(document, publisher);
  } catch (const UpdateFailure& failure) {
    std::cerr << "brisvale-publish sign: the launcher would refuse this manifest:\n";
    throw;
  }
  if (out.empty()) {
    std::cout << document << std::flush;
  } else {
    platform::writeFileAtomically(out, document);
  }
  return 0;
}

int verify(const fs::path& keyPath, const std::string& host, bool stored,
           const fs::path& manifestPath) {
  Publisher publisher{host, platform::readFile(keyPath), {}};
  Release release = verifiedRelease(platform::readFile(manifestPath), publisher, !stored);
  std::cout << toJson(release).dump(2) << '\n';
  return 0;
}

// The checks the launcher runs on a downloaded package before unpacking it, in its order.
// Prints the values a release names the package by only when every check has passed.
int check(const fs::path& package) {
  std::uintmax_t bytes = fs::file_size(package);
  std::string sha256 = fileHash(package);
  // Absolute, so that a name beginning with "-" reaches the tools as a file.
  std::size_t entries = validateZip(fs::absolute(package));
  std::cout << "bytes: " << bytes << "\nsha256: " << sha256 << "\nentries: " << entries << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Keys, signed release manifests and package checks for the Brisvale launcher.",
               "brisvale-publish"};
  app.require_subcommand(1);
  app.fallthrough(false);

  std::string privatePath;
  std::string publicPath;
  auto* keygenCommand =
      app.add_subcommand("keygen",
                         "Make a new P-256 key pair: the private key as PKCS#8 PEM with mode 0600, "
                         "the public key as SubjectPublicKeyInfo PEM. Existing files are never "
                         "overwritten.");
  keygenCommand->add_option("PRIVATE_PEM", privatePath, "File for the private key")->required();
  keygenCommand->add_option("PUBLIC_PEM", publicPath, "File for the public key")->required();

  std::string signKey;
  std::string signOut;
  std::string releasePath;
  auto* signCommand = app.add_subcommand(
      "sign",
      "Sign a release JSON file into a manifest document. Refuses a manifest the "
      "launcher would refuse (its package address is checked against its own host).");
  signCommand->add_option("--private-key", signKey, "PEM file of the release-signing key")
      ->required();
  signCommand->add_option("-o", signOut, "Write the manifest here instead of standard output");
  signCommand->add_option("RELEASE_JSON", releasePath, "The release to sign")->required();

  std::string verifyKey;
  std::string verifyHost;
  bool stored = false;
  std::string manifestPath;
  auto* verifyCommand = app.add_subcommand(
      "verify", "Verify a manifest document as the launcher does and print its release.");
  verifyCommand->add_option("--public-key", verifyKey, "PEM file of the release public key")
      ->required();
  verifyCommand->add_option("--host", verifyHost, "The publisher's web host")->required();
  verifyCommand->add_flag("--stored", stored,
                          "Check as a stored manifest: the expiry is not enforced");
  verifyCommand->add_option("MANIFEST", manifestPath, "The manifest document")->required();

  std::string packagePath;
  auto* checkCommand =
      app.add_subcommand("check",
                         "Check a package as the launcher checks it before unpacking (hash, entry "
                         "names, letter-case clashes, symbolic links) and print its size in bytes, "
                         "its SHA-256 and its number of entries.");
  checkCommand->add_option("PACKAGE", packagePath, "The package zip file")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return 2;
  }

  try {
    if (keygenCommand->parsed()) {
      return keygen(privatePath, publicPath);
    }
    if (signCommand->parsed()) {
      return sign(signKey, signOut, releasePath);
    }
    if (checkCommand->parsed()) {
      return check(packagePath);
    }
    return verify(verifyKey, verifyHost, stored, manifestPath);
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << '\n';
    return 1;
  }
}
