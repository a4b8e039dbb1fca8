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
#include <optional>
#include <string>

#include "manifest/base64.hpp"
#include "manifest/verify.hpp"
#include "package/code_seal.hpp"
#include "package/file_hash.hpp"
#include "package/sha256.hpp"
#include "package/zip_check.hpp"
#include "platform/files.hpp"
#include "publish/pack.hpp"
#include "publish/package_index.hpp"
#include "publish/seal.hpp"
#include "publish/signing.hpp"
#include "tools/common/command_line.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brisvale;

void mustNotExist(const fs::path& path) {
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
    throw fs::filesystem_error("will not overwrite", path,
                               std::make_error_code(std::errc::file_exists));
  }
}

// The publisher matches this line against the fingerprints the launcher's build prints for
// the keys it builds in.
void printFingerprint(const fs::path& publicPath, const std::string& publicKeyPem) {
  std::cout << publicPath.string() << ": SHA-256 fingerprint " << publicKeyFingerprint(publicKeyPem)
            << '\n';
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
  printFingerprint(publicPath, keys.publicKeyPem);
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

// Signs the release JSON `payload` with the private key at `keyPath` and writes the
// manifest document to `out` (standard output when empty), but only once the launcher's own
// verification has accepted it: `verb` names the command in the explanation of a refusal.
int writeSignedManifest(const char* verb, const std::string& payload, const fs::path& keyPath,
                        const std::string& out) {
  Release release = decodeRelease(payload);
  std::string privateKey = platform::readFile(keyPath);
  std::string document = signedDocument(payload, privateKey);
  Publisher publisher{packageHost(release), publicKeyOf(privateKey), {}};
  try {
    verifiedRelease(document, publisher);
  } catch (const UpdateFailure&) {
    std::cerr << "brisvale-publish " << verb << ": the launcher would refuse this manifest:\n";
    throw;
  }
  if (out.empty()) {
    std::cout << document << std::flush;
  } else {
    platform::writeFileAtomically(out, document);
  }
  return 0;
}

int sign(const fs::path& keyPath, const std::string& out, const fs::path& releasePath) {
  return writeSignedManifest("sign", platform::readFile(releasePath), keyPath, out);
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

int sealBundle(const fs::path& keyPath, const fs::path& bundle) {
  seal(bundle, platform::readFile(keyPath));
  std::cout << (bundle / kSealPath).string() << '\n';
  return 0;
}

int packBundle(const fs::path& keyPath, const fs::path& bundle, const fs::path& out) {
  // The launcher unpacks exactly one bundle of this name and checks its seal, so nothing
  // else is worth packing.
  if (bundle.filename() != "NewGame.app") {
    throw std::runtime_error("cannot pack " + bundle.string() +
                             ": the bundle folder must be named NewGame.app");
  }
  verifySeal(bundle, platform::readFile(keyPath));
  pack(bundle, out);
  try {
    validateZip(out);
  } catch (...) {
    fs::remove(out);
    throw;
  }
  std::cout << out.string() << '\n';
  return 0;
}

// The space the unpacked entries take, as the archive records it.
std::int64_t unpackedSize(const fs::path& package) {
  zip_t* archive = openZip(package, ZIP_RDONLY);
  std::int64_t total = 0;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_SIZE) != 0) {
      total += static_cast<std::int64_t>(stat.size);
    }
  }
  zip_discard(archive);
  return total;
}

struct ManifestOptions {
  std::string package;
  std::int64_t build = 0;
  std::string version;
  std::string notes;
  std::string expires;
  std::string url;
  std::string privateKey;
  std::string out;
  bool delta = false;
};

// Where the chunk index of a package is kept beside it, and served beside it.
fs::path indexBeside(const fs::path& package) {
  return package.string() + ".cidx";
}

// Members that a launcher can only fetch, never take from the installed build: deflated
// ones. Those deflate barely shrank were better stored (pack does so).
void warnAboutDeflated(const std::vector<MemberData>& members) {
  int warned = 0;
  for (const MemberData& member : members) {
    if (member.method == 8 && member.unpacked >= (64 << 10) &&
        member.length * 10 >= member.unpacked * 9) {
      if (++warned <= 10) {
        std::cerr << "brisvale-publish manifest: warning: " << member.name
                  << " is deflated but barely compresses (" << member.length << " of "
                  << member.unpacked
                  << " bytes); stored, a patch could take it from the installed build\n";
      }
    }
  }
  if (warned > 10) {
    std::cerr << "brisvale-publish manifest: warning: " << warned - 10 << " more such members\n";
  }
}

// Writes the package's chunk index beside it and returns the release member naming it, or
// nothing, with a warning, when the package's layout is too odd to be indexed.
std::optional<PackageDelta> writeIndex(const fs::path& package) {
  try {
    warnAboutDeflated(memberData(package));
    const ChunkIndex index = makeChunkIndex(package);
    const std::string bytes = encodeChunkIndex(index);
    platform::writeFileAtomically(indexBeside(package), bytes);
    return PackageDelta{
        .bytes = static_cast<std::int64_t>(bytes.size()),
        .sha256 = hexOf(sha256Of(bytes)),
        .chunk_min = index.chunker.min,
        .chunk_avg = index.chunker.avg,
        .chunk_max = index.chunker.max,
    };
  } catch (const NotIndexable& odd) {
    std::cerr << "brisvale-publish manifest: warning: " << odd.what() << '\n';
    return std::nullopt;
  }
}

int makeManifest(const ManifestOptions& options) {
  validateZip(options.package);
  Release release{
      .schema = 1,
      .platform = "macos-arm64",
      .build = options.build,
      .version = options.version,
      .available = true,
      .expires_at = options.expires,
      .notes = options.notes,
      .url = options.url,
      .sha256 = fileHash(options.package),
      .bytes = static_cast<std::int64_t>(fs::file_size(options.package)),
      .unpacked_bytes = unpackedSize(options.package),
      .entry = "NewGame.app",
      .delta = options.delta ? writeIndex(options.package) : std::nullopt,
  };
  return writeSignedManifest("manifest", toJson(release).dump(), options.privateKey, options.out);
}

// Lays the release out as the launcher fetches it. The package goes first, so that the
// manifest never names a package the server does not have yet; each file is replaced in one
// rename, so the server never hands out part of one.
int publish(const fs::path& manifestPath, const fs::path& package, const fs::path& webRoot) {
  std::string document = platform::readFile(manifestPath);
  Envelope envelope = decodeEnvelope(document);
  auto payload = decodeBase64(envelope.payload);
  if (!payload) {
    throw std::runtime_error(manifestPath.string() + ": not a signed manifest document");
  }
  Release release = decodeRelease(*payload);
  const fs::path manifestTarget = webRoot / "releases" / "preview" / "macos-arm64.json";
  fs::create_directories(manifestTarget.parent_path());
  if (release.available) {
    const std::string host = packageHost(release);
    if (!release.url || !allowedURL(*release.url, host)) {
      throw std::runtime_error(manifestPath.string() +
                               ": the package address is not under /releases/packages/");
    }
    if (package.empty()) {
      throw std::runtime_error(manifestPath.string() + " names a package: give it with --package");
    }
    if (!release.bytes || fs::file_size(package) != static_cast<std::uintmax_t>(*release.bytes) ||
        fileHash(package) != release.sha256) {
      throw std::runtime_error(package.string() + " is not the package the manifest names");
    }
    const fs::path index = indexBeside(package);
    if (release.delta &&
        (!fs::exists(index) ||
         fs::file_size(index) != static_cast<std::uintmax_t>(release.delta->bytes) ||
         fileHash(index) != release.delta->sha256)) {
      throw std::runtime_error(manifestPath.string() + " names a chunk index that " +
                               index.string() + " is not");
    }
    std::string name = release.url->substr(release.url->rfind('/') + 1);
    const fs::path packageTarget = webRoot / "releases" / "packages" / name;
    fs::create_directories(packageTarget.parent_path());
    platform::copyFileAtomically(package, packageTarget);
    std::cout << packageTarget.string() << '\n';
    // After the package, before the manifest: a launcher that reads the manifest finds both.
    if (release.delta) {
      const fs::path indexTarget = indexBeside(packageTarget);
      platform::copyFileAtomically(index, indexTarget);
      std::cout << indexTarget.string() << '\n';
    }
  }
  platform::writeFileAtomically(manifestTarget, document);
  std::cout << manifestTarget.string() << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  CLI::App app{
      "The publisher's side of the Brisvale launcher: keys, sealed bundles, packages, signed "
      "manifests and the web root.",
      "brisvale-publish"};
  app.set_version_flag("--version", "brisvale-publish " BRISVALE_VERSION);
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

  std::string sealKey;
  std::string sealPath;
  auto* sealCommand =
      app.add_subcommand("seal",
                         "Seal a NewGame.app bundle with the code-signing key: writes "
                         "Contents/_CodeSignature/CodeResources listing every folder and file.");
  sealCommand->add_option("--private-key", sealKey, "PEM file of the code-signing key")->required();
  sealCommand->add_option("BUNDLE", sealPath, "The NewGame.app folder")->required();

  std::string packKey;
  std::string packBundlePath;
  std::string packOut;
  auto* packCommand = app.add_subcommand(
      "pack",
      "Pack a sealed NewGame.app into a new zip package, after checking its seal; "
      "the package then passes the launcher's checks.");
  packCommand->add_option("--public-key", packKey, "PEM file of the code-signing public key")
      ->required();
  packCommand->add_option("BUNDLE", packBundlePath, "The sealed NewGame.app folder")->required();
  packCommand->add_option("OUT", packOut, "The zip file to create")->required();

  ManifestOptions manifestOptions;
  auto* manifestCommand = app.add_subcommand(
      "manifest",
      "Make the signed manifest of a package: its size, unpacked size and SHA-256 "
      "are taken from the package. Refuses what the launcher would refuse.");
  manifestCommand->add_option("--package", manifestOptions.package, "The zip package")->required();
  manifestCommand->add_option("--build", manifestOptions.build, "The build number")->required();
  manifestCommand->add_option("--version", manifestOptions.version, "The version shown")
      ->required();
  manifestCommand->add_option("--notes", manifestOptions.notes, "The release note")->required();
  manifestCommand
      ->add_option("--expires", manifestOptions.expires, "Expiry, e.g. 2027-06-30T12:00:00.000Z")
      ->required();
  manifestCommand
      ->add_option("--url", manifestOptions.url,
                   "https://HOST/releases/packages/NAME.zip, where the package is served")
      ->required();
  manifestCommand
      ->add_option("--private-key", manifestOptions.privateKey,
                   "PEM file of the release-signing key")
      ->required();
  manifestCommand->add_flag("--delta", manifestOptions.delta,
                            "Also write the package's chunk index beside it (PACKAGE.cidx) and "
                            "name it in the manifest, so that launchers holding an earlier build "
                            "fetch only the chunks they lack");
  manifestCommand->add_option("-o", manifestOptions.out,
                              "Write the manifest here instead of standard output");

  std::string publishManifest;
  std::string publishPackage;
  std::string webRoot;
  auto* publishCommand =
      app.add_subcommand("publish",
                         "Lay a release out in a web root as the launcher fetches it: "
                         "releases/packages/NAME.zip, its chunk index NAME.zip.cidx when the "
                         "manifest names one (taken from PACKAGE.cidx), then "
                         "releases/preview/macos-arm64.json.");
  publishCommand->add_option("--manifest", publishManifest, "The signed manifest")->required();
  publishCommand->add_option("--package", publishPackage, "The package it names");
  publishCommand->add_option("WEBROOT", webRoot, "The folder the web server serves")->required();

  if (std::optional<int> status = tools::parseCommandLine(app, argc, argv)) {
    return *status;
  }
  if (keygenCommand->parsed()) {
    return keygen(privatePath, publicPath);
  }
  if (signCommand->parsed()) {
    return sign(signKey, signOut, releasePath);
  }
  if (checkCommand->parsed()) {
    return check(packagePath);
  }
  if (sealCommand->parsed()) {
    return sealBundle(sealKey, sealPath);
  }
  if (packCommand->parsed()) {
    return packBundle(packKey, packBundlePath, packOut);
  }
  if (manifestCommand->parsed()) {
    return makeManifest(manifestOptions);
  }
  if (publishCommand->parsed()) {
    return publish(publishManifest, publishPackage, webRoot);
  }
  return verify(verifyKey, verifyHost, stored, manifestPath);
} catch (const std::exception& failure) {
  return tools::reportFailure(failure);
}
