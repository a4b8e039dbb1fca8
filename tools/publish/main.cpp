// brisvale-publish: the publisher's side of the launcher's trust chain. Every verb runs on
// the same library code the launcher verifies with, so what it accepts the launcher accepts.
//
// Exit status: 0 on success, 1 when the work fails (the failure's own text is the last line
// on standard error), 2 on a usage error.
#include <CLI/CLI.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "archive/zip_check.hpp"
#include "chunks/index_rules.hpp"
#include "hash/file_hash.hpp"
#include "hash/sha256.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "platform/files.hpp"
#include "publish/certify.hpp"
#include "publish/expiry.hpp"
#include "publish/inputs.hpp"
#include "publish/launcher_rules.hpp"
#include "publish/pack.hpp"
#include "publish/package_index.hpp"
#include "publish/package_rules.hpp"
#include "publish/rollout.hpp"
#include "publish/seal.hpp"
#include "publish/signing.hpp"
#include "publish/web_root.hpp"
#include "seal/code_seal.hpp"
#include "settings/built_in_platform.hpp"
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

int keygen(const fs::path& privatePath, const fs::path& publicPath, bool root) {
  checkOutputFile(privatePath);
  checkOutputFile(publicPath);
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
  if (root) {
    std::cerr << "brisvale-publish keygen: warning: keep " << privatePath.string()
              << " offline, never on a machine that signs or serves releases: every launcher "
                 "built with "
              << publicPath.string()
              << " trusts any release key it certifies, and only a new launcher replaces it\n";
  }
  return 0;
}

// The host the package address names.
std::string packageHost(const Release& release) {
  if (!release.url) {
    return {};
  }
  auto parsed = boost::urls::parse_uri(*release.url);
  return parsed ? std::string(parsed->encoded_host()) : std::string();
}

// The host a package address is checked against: the launcher's, when the publisher names
// it with --host; otherwise the address's own, so that the address's other rules still
// apply (`verify --host` checks the host later). No launcher is built for an empty host,
// so an address that names none is held to one it cannot match.
std::string launcherHost(const std::string& given, const Release& release) {
  if (!given.empty()) {
    return given;
  }
  std::string own = packageHost(release);
  return own.empty() ? std::string("the launcher's host") : own;
}

// The release `document` carries, checked by the launcher's own verification. A refusal
// names the rule it breaks for the publisher, then gives the player's sentence.
VerifiedManifest launcherAccepted(std::string_view document, const Publisher& publisher,
                                  bool fresh) {
  try {
    return verifiedManifest(document, publisher, fresh);
  } catch (const UpdateFailure& failure) {
    std::optional<BrokenRule> rule = brokenRule(document, publisher, fresh);
    throw LauncherRefusal(
        {rule ? rule->line : "the launcher would refuse this manifest", failure.message()});
  }
}

// Signs the release JSON `payload` with the private key at `keyPath` and writes the
// manifest document to `out` (standard output when empty), but only once the launcher's own
// verification has accepted it. With `certificatePath`, the document carries that
// certificate of the signing key.
int writeSignedManifest(const std::string& payload, const fs::path& keyPath, const std::string& out,
                        const std::string& host, const std::string& certificatePath) {
  if (!out.empty()) {
    checkOutputFile(out);
  }
  std::string privateKey = readPrivateKeyFile(keyPath);
  Release release = decodeRelease(payload);
  refuseContradictoryControl(release, std::nullopt);
  std::string certificate;
  if (!certificatePath.empty()) {
    CertificateFile file = readCertificateFile(certificatePath);
    requireUsableCertificate(file, certificatePath, privateKey, release.expires_at);
    certificate = std::move(file.text);
  }
  std::string document = signedDocument(payload, privateKey, certificate);
  launcherAccepted(
      document, {launcherHost(host, release), publicKeyOf(privateKey), {}, {}, builtInPlatform()},
      true);
  if (out.empty()) {
    std::cout << document << std::flush;
  } else {
    platform::writeFileAtomically(out, document);
  }
  return 0;
}

struct SignOptions {
  std::string privateKey;
  std::string out;
  std::string release;
  std::string host;
  std::string certificate;
};

int sign(const SignOptions& options) {
  return writeSignedManifest(readReleaseFile(options.release), options.privateKey, options.out,
                             options.host, options.certificate);
}

struct VerifyOptions {
  std::string publicKey;
  std::string host;
  bool stored = false;
  std::string rootPublicKeys;
  std::string manifest;
};

int verify(const VerifyOptions& options) {
  Publisher publisher{
      options.host, readPublicKeyFile(options.publicKey), {}, {}, builtInPlatform()};
  if (!options.rootPublicKeys.empty()) {
    publisher.rootPublicKeys = readRootPublicKeysFile(options.rootPublicKeys);
  }
  const std::string document = readManifestFile(options.manifest);
  VerifiedManifest verified = launcherAccepted(document, publisher, !options.stored);
  if (!options.rootPublicKeys.empty()) {
    // Which key a launcher with these root keys proved the manifest with.
    const std::string key = verified.keyEpoch == 0
                                ? publisher.releasePublicKey
                                : certifiedKeyOf(document, publisher.rootPublicKeys);
    std::cout << "key epoch " << verified.keyEpoch
              << (verified.keyEpoch == 0 ? ", no certificate: signed by the release key"
                                         : ", certified key")
              << " with SHA-256 fingerprint " << publicKeyFingerprint(key) << '\n';
  }
  std::cout << toJson(verified.release).dump(2) << '\n';
  return 0;
}

// The checks the launcher runs on a downloaded package before unpacking it, in its order.
// Prints the values a release names the package by only when every check has passed.
int check(const fs::path& package) {
  std::size_t entries = checkedPackage(package);
  std::uintmax_t bytes = fs::file_size(package);
  std::string sha256 = fileHash(package);
  std::cout << "bytes: " << bytes << "\nsha256: " << sha256 << "\nentries: " << entries << '\n';
  return 0;
}

int sealBundle(const fs::path& keyPath, const fs::path& bundlePath) {
  const fs::path bundle = bundleFolder(bundlePath, "cannot seal", builtInPlatform());
  seal(bundle, readPrivateKeyFile(keyPath));
  std::cout << (bundle / kSealPath).string() << '\n';
  return 0;
}

int packBundle(const fs::path& keyPath, const fs::path& bundlePath, const fs::path& out) {
  // The launcher unpacks exactly one bundle of this name, checks its seal and starts its
  // game program, so nothing else is worth packing.
  const fs::path bundle = bundleFolder(bundlePath, "cannot pack", builtInPlatform());
  requireGameProgram(bundle, builtInPlatform());
  checkOutputFile(out);
  verifySeal(bundle, readPublicKeyFile(keyPath));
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
  std::string expiresIn;
  std::string url;
  std::string host;
  std::string privateKey;
  std::string out;
  std::string certificate;
  bool delta = false;
  CandidateOptions candidate;
  std::vector<std::int64_t> withdraw;
};

// The manifest's expiry: the date given, or the span given from now.
std::string expiryOf(const ManifestOptions& options) {
  if (options.expiresIn.empty()) {
    return options.expires;
  }
  auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::optional<std::string> expiry = expiryAfter(options.expiresIn, now);
  if (!expiry) {
    throw std::runtime_error("--expires-in " + options.expiresIn + " is not a duration");
  }
  return *expiry;
}

// Where the chunk index of a package is kept beside it, and served beside it.
fs::path indexBeside(const fs::path& package) {
  return chunkIndexBeside(package.string());
}

// Members that a launcher can only fetch, never take from the installed build: deflated
// ones that pack did not deflate with the parameters it records. Those deflate barely
// shrank were better stored (pack does so).
void warnAboutDeflated(const std::vector<MemberData>& members) {
  int warned = 0;
  for (const MemberData& member : members) {
    if (member.method == 8 && !member.packed && member.unpacked >= (64 << 10) &&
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
  checkedPackage(options.package);
  const TargetPlatform platform = builtInPlatform();
  requirePackagedGameProgram(options.package, platform);
  Release release{
      .schema = 1,
      .platform = platform.name,
      .build = options.build,
      .version = options.version,
      .available = true,
      .expires_at = expiryOf(options),
      .notes = options.notes,
      .url = options.url,
      .sha256 = fileHash(options.package),
      .bytes = static_cast<std::int64_t>(fs::file_size(options.package)),
      .unpacked_bytes = unpackedSize(options.package),
      .entry = platform.bundle,
      .delta = options.delta ? writeIndex(options.package) : std::nullopt,
  };
  if (!options.withdraw.empty()) {
    release.withdrawn = options.withdraw;
  }
  if (options.candidate.manifest.empty()) {
    return writeSignedManifest(toJson(release).dump(), options.privateKey, options.out,
                               options.host, options.certificate);
  }
  std::int64_t candidateBuild = 0;
  release.candidate = candidateMember(options.candidate,
                                      {launcherHost(options.host, release),
                                       publicKeyOf(readPrivateKeyFile(options.privateKey)),
                                       {},
                                       {},
                                       builtInPlatform()},
                                      release.build, candidateBuild);
  refuseContradictoryControl(release, candidateBuild);
  const int status = writeSignedManifest(toJson(release).dump(), options.privateKey, options.out,
                                         options.host, options.certificate);
  // A share is easily misread by a factor of a hundred: the tool says what it wrote, off
  // standard output when the manifest goes there.
  (options.out.empty() ? std::cerr : std::cout)
      << "rollout " << release.candidate->rollout_id << ": build " << candidateBuild
      << " offered to " << percentOf(release.candidate->share) << " of the installs ("
      << release.candidate->share << " basis points)\n";
  return status;
}

struct PublishOptions {
  std::string manifest;
  std::string package;
  std::string webRoot;
  std::string host;
  std::string publicKey;
  std::string rootPublicKeys;
  bool allowLowerBuild = false;
  std::string candidateManifest;
  std::string candidatePackage;
};

// A manifest signed with another key than the launcher's is refused by every launcher, so
// with the release public key the signature is checked as the launcher checks it, before
// anything is written. Without the key nothing can tell, and the publisher is told so.
// With the root keys too it is checked as a launcher built with them checks it: a certified
// manifest with the key its certificate vouches for (the key epoch is each launcher's own).
void checkSignature(const PublishOptions& options, const std::string& document,
                    const Release& release) {
  if (options.publicKey.empty()) {
    std::cerr << "brisvale-publish publish: warning: the manifest's signature was not checked; "
                 "--public-key RELEASE.pub checks it as the launcher does\n";
    return;
  }
  Publisher launcher{launcherHost(options.host, release),
                     readPublicKeyFile(options.publicKey),
                     {},
                     {},
                     builtInPlatform()};
  if (!options.rootPublicKeys.empty()) {
    launcher.rootPublicKeys = readRootPublicKeysFile(options.rootPublicKeys);
  }
  launcherAccepted(document, launcher, true);
}

// Every launcher that has installed the published build refuses a lower one as a
// downgrade, so replacing it with one strands them; that takes an explicit word.
void refuseLowerBuild(const PublishOptions& options, const Release& release) {
  std::optional<Release> published = publishedRelease(options.webRoot, builtInPlatform());
  // A launcher running a build the release withdraws takes the lower build.
  if (!published || published->build <= release.build || options.allowLowerBuild ||
      isWithdrawn(release, published->build)) {
    return;
  }
  throw std::runtime_error(
      manifestTarget(options.webRoot, builtInPlatform()).string() + " publishes build " +
      std::to_string(published->build) + " (" + published->version + ") now; every launcher " +
      "that has installed it would refuse build " + std::to_string(release.build) +
      " as a downgrade (--allow-lower-build publishes it all the same)");
}

// Refuses a package that is not the one the release of `manifest` names; `option` is how
// the publisher gives it.
void requireNamedPackage(const std::string& manifest, const std::string& packagePath,
                         const char* option, const Release& release) {
  if (packagePath.empty()) {
    throw std::runtime_error(manifest + " names a package: give it with " + option);
  }
  const fs::path package = packagePath;
  std::error_code error;
  if (fs::is_directory(package, error)) {
    throw std::runtime_error(packagePath + " is a folder, not a zip archive");
  }
  if (!release.bytes || fs::file_size(package) != static_cast<std::uintmax_t>(*release.bytes) ||
      fileHash(package) != release.sha256) {
    throw std::runtime_error(packagePath + " is not the package the manifest names");
  }
  const fs::path index = indexBeside(package);
  if (release.delta && (!fs::exists(index) ||
                        fs::file_size(index) != static_cast<std::uintmax_t>(release.delta->bytes) ||
                        fileHash(index) != release.delta->sha256)) {
    throw std::runtime_error(manifest + " names a chunk index that " + index.string() + " is not");
  }
}

// Copies a release's package, and its chunk index when the release names one, into the web
// root, each in one rename.
void placePackage(const std::string& webRoot, const std::string& package, const Release& release,
                  NewFolders& folders) {
  const fs::path packageTarget =
      fs::path(webRoot) / "releases" / "packages" / packageFileName(*release.url);
  folders.make(packageTarget.parent_path());
  platform::copyFileAtomically(package, packageTarget);
  std::cout << packageTarget.string() << '\n';
  // After the package, before the manifest: a launcher that reads the manifest finds both.
  if (release.delta) {
    const fs::path indexTarget = indexBeside(packageTarget);
    platform::copyFileAtomically(indexBeside(package), indexTarget);
    std::cout << indexTarget.string() << '\n';
  }
}

// The candidate manifest a release names, with its release, read from the publisher's file
// and held to the launcher's rules; nothing when the release names none.
struct NamedCandidate {
  std::string document;
  Release release;
};
std::optional<NamedCandidate> namedCandidate(const PublishOptions& options, const Release& release,
                                             const std::string& host) {
  if (!release.candidate) {
    if (!options.candidateManifest.empty() || !options.candidatePackage.empty()) {
      throw std::runtime_error(options.manifest +
                               " names no candidate: publish its manifest without one");
    }
    return std::nullopt;
  }
  if (options.candidateManifest.empty()) {
    throw std::runtime_error(options.manifest +
                             " names a candidate manifest: give it with --candidate-manifest");
  }
  NamedCandidate candidate{readManifestFile(options.candidateManifest), {}};
  if (candidate.document.size() != static_cast<std::size_t>(release.candidate->bytes) ||
      hexOf(sha256Of(candidate.document)) != release.candidate->sha256) {
    throw std::runtime_error(options.candidateManifest + " is not the candidate manifest " +
                             options.manifest + " names");
  }
  candidate.release = releaseOf(candidate.document);
  if (auto rule = brokenReleaseRule(candidate.release, host, true, builtInPlatform())) {
    throw LauncherRefusal(
        {"candidate manifest " + options.candidateManifest + ": " + rule->line, rule->sentence});
  }
  if (candidate.release.build <= release.build) {
    throw std::runtime_error("candidate manifest " + options.candidateManifest + ": build " +
                             std::to_string(candidate.release.build) +
                             " must be higher than the main build " +
                             std::to_string(release.build));
  }
  if (candidate.release.available) {
    requireNamedPackage(options.candidateManifest, options.candidatePackage, "--candidate-package",
                        candidate.release);
  }
  return candidate;
}

// Launchers that installed an earlier candidate above this release's build would meet it
// as a downgrade; the publisher is told, as promoting or withdrawing that build is the way.
void warnOfStrandedCandidates(const PublishOptions& options, const Release& release,
                              const std::optional<NamedCandidate>& candidate) {
  const std::optional<std::int64_t> candidateBuild =
      candidate ? std::optional(candidate->release.build) : std::nullopt;
  for (const auto& [build, file] : strandedCandidates(options.webRoot, release, candidateBuild)) {
    std::cerr << "brisvale-publish publish: warning: candidate build " << build << " ("
              << file.string() << ") was offered before; launchers that installed it refuse build "
              << release.build << " as a downgrade: promote it, offer it as the candidate, or "
              << "withdraw it (--withdraw " << build << ")\n";
  }
}

// Lays the release out as the launcher fetches it. Everything is checked before anything is
// written. The package goes first, so that the manifest never names a package the server
// does not have yet; each file is replaced in one rename, so the server never hands out
// part of one.
int publish(const PublishOptions& options) {
  std::string document = readManifestFile(options.manifest);
  Release release = releaseOf(document);
  if (auto rule = brokenReleaseRule(release, launcherHost(options.host, release), true,
                                    builtInPlatform())) {
    throw LauncherRefusal(*rule);
  }
  checkSignature(options, document, release);
  refuseLowerBuild(options, release);
  if (release.available) {
    requireNamedPackage(options.manifest, options.package, "--package", release);
  }
  const std::optional<NamedCandidate> candidate =
      namedCandidate(options, release, launcherHost(options.host, release));
  warnOfStrandedCandidates(options, release, candidate);
  NewFolders folders;
  if (release.available) {
    placePackage(options.webRoot, options.package, release, folders);
  }
  // The candidate's package and manifest before the main manifest that names them.
  if (candidate) {
    if (candidate->release.available) {
      placePackage(options.webRoot, options.candidatePackage, candidate->release, folders);
    }
    const fs::path candidateFile = candidateTarget(options.webRoot, *release.candidate);
    folders.make(candidateFile.parent_path());
    platform::writeFileAtomically(candidateFile, candidate->document);
    std::cout << candidateFile.string() << '\n';
  }
  const fs::path target = manifestTarget(options.webRoot, builtInPlatform());
  folders.make(target.parent_path());
  platform::writeFileAtomically(target, document);
  folders.keep();
  std::cout << target.string() << '\n';
  return 0;
}

}  // namespace

constexpr char kHostHelp[] =
    "The host the launcher is built for (BRISVALE_PUBLISHER_HOST): the package address must "
    "name it";

namespace {

int run(int argc, char** argv) {
  CLI::App app{
      "The publisher's side of the Brisvale launcher: keys, sealed bundles, packages, signed "
      "manifests and the web root.",
      "brisvale-publish"};
  app.set_version_flag("--version", "brisvale-publish " BRISVALE_VERSION);
  app.require_subcommand(1);
  app.fallthrough(false);

  std::string privatePath;
  std::string publicPath;
  bool rootKey = false;
  auto* keygenCommand =
      app.add_subcommand("keygen",
                         "Make a new P-256 key pair: the private key as PKCS#8 PEM with mode 0600, "
                         "the public key as SubjectPublicKeyInfo PEM. Existing files are never "
                         "overwritten.");
  keygenCommand->add_flag("--root", rootKey,
                          "A root key pair, which certifies release keys (certify); its public "
                          "half is built into launchers (BRISVALE_ROOT_PUBLIC_KEYS_FILE) and its "
                          "private half is kept offline");
  keygenCommand->add_option("PRIVATE_PEM", privatePath, "File for the private key")->required();
  keygenCommand->add_option("PUBLIC_PEM", publicPath, "File for the public key")->required();

  CertifyOptions certifyOptions;
  auto* certifyCommand = app.add_subcommand(
      "certify",
      "Certify a release key with a root key: writes the certificate that manifest and sign "
      "embed with --certificate. Launchers built with the root key then accept manifests "
      "signed by the release key, and refuse those of lower epochs from the first they accept.");
  certifyCommand->add_option("--root-key", certifyOptions.rootKey, "PEM file of the root key")
      ->required();
  certifyCommand
      ->add_option("--public-key", certifyOptions.publicKey,
                   "PEM file of the release key's public half")
      ->required();
  certifyCommand
      ->add_option("--epoch", certifyOptions.epoch,
                   "The key's epoch, 1 or more, above every epoch certified before")
      ->required();
  auto* certificateExpiry = certifyCommand->add_option_group("expiry", "Exactly one of:");
  certificateExpiry->add_option("--expires", certifyOptions.expires,
                                "Expiry, e.g. 2028-12-31T00:00:00.000Z");
  certificateExpiry->add_option("--expires-in", certifyOptions.expiresIn,
                                "Expiry from now: a whole number of days (365), or a number and "
                                "d, h or m");
  certificateExpiry->require_option(1);
  certifyCommand->add_option("--out", certifyOptions.out, "The certificate file to write")
      ->required();

  SignOptions signOptions;
  auto* signCommand = app.add_subcommand(
      "sign",
      "Sign a release JSON file into a manifest document. Refuses a manifest the "
      "launcher would refuse, naming the rule it breaks (its package address is checked "
      "against --host, or without it against its own host).");
  signCommand
      ->add_option("--private-key", signOptions.privateKey, "PEM file of the release-signing key")
      ->required();
  signCommand->add_option("--host", signOptions.host, kHostHelp);
  signCommand->add_option("-o", signOptions.out,
                          "Write the manifest here instead of standard output");
  signCommand->add_option("--certificate", signOptions.certificate,
                          "Embed this certificate of the signing key (certify)");
  signCommand->add_option("RELEASE_JSON", signOptions.release, "The release to sign")->required();

  VerifyOptions verifyOptions;
  auto* verifyCommand = app.add_subcommand(
      "verify", "Verify a manifest document as the launcher does and print its release.");
  verifyCommand
      ->add_option("--public-key", verifyOptions.publicKey, "PEM file of the release public key")
      ->required();
  verifyCommand->add_option("--host", verifyOptions.host, "The publisher's web host")->required();
  verifyCommand->add_flag("--stored", verifyOptions.stored,
                          "Check as a stored manifest: the expiry is not enforced");
  verifyCommand->add_option(
      "--root-public-keys", verifyOptions.rootPublicKeys,
      "PEM file of the root keys the launcher is built with: a certified manifest is proven "
      "with the key its certificate vouches for; prints the key epoch and that key's "
      "fingerprint first");
  verifyCommand->add_option("MANIFEST", verifyOptions.manifest, "The manifest document")
      ->required();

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
  auto* expiry = manifestCommand->add_option_group("expiry", "Exactly one of:");
  expiry->add_option("--expires", manifestOptions.expires, "Expiry, e.g. 2027-06-30T12:00:00.000Z");
  expiry
      ->add_option("--expires-in", manifestOptions.expiresIn,
                   "Expiry from now: a whole number and d, h or m, e.g. 30d, 12h, 90m")
      ->check(
          [](const std::string& duration) -> std::string {
            auto now =
                std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
            return expiryAfter(duration, now)
                       ? ""
                       : duration +
                             " is not a duration: give a whole number above 0 and d, h "
                             "or m, e.g. 30d, 12h or 90m";
          },
          "DURATION");
  expiry->require_option(1);
  manifestCommand
      ->add_option("--url", manifestOptions.url,
                   "https://HOST/releases/packages/NAME.zip, where the package is served")
      ->required();
  manifestCommand->add_option("--host", manifestOptions.host, kHostHelp);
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
  auto* rollout = manifestCommand->add_option_group(
      "rollout", "A candidate build offered to a share of the installs; all four together:");
  auto* candidateManifest =
      rollout->add_option("--candidate-manifest", manifestOptions.candidate.manifest,
                          "The candidate's signed manifest, of a higher build");
  auto* candidateUrl =
      rollout->add_option("--candidate-url", manifestOptions.candidate.url,
                          "https://HOST/releases/candidates/NAME.json, where it is served");
  auto* rolloutId = rollout->add_option(
      "--rollout-id", manifestOptions.candidate.rolloutId,
      "The rollout's name, 1 to 64 of A-Z a-z 0-9 . _ -: a new name draws the installs afresh");
  auto* share = rollout->add_option(
      "--share", manifestOptions.candidate.share,
      "The percentage of the installs offered the candidate, at most two decimals (0 halts it)");
  for (auto* option : {candidateManifest, candidateUrl, rolloutId, share}) {
    for (auto* other : {candidateManifest, candidateUrl, rolloutId, share}) {
      if (other != option) {
        option->needs(other);
      }
    }
  }
  manifestCommand->add_option("--withdraw", manifestOptions.withdraw,
                              "A build taken back from every launcher (repeatable): one running "
                              "it installs this release, even a lower build");
  manifestCommand->add_option("--certificate", manifestOptions.certificate,
                              "Embed this certificate of the signing key (certify)");

  PublishOptions publishOptions;
  auto* publishCommand = app.add_subcommand(
      "publish",
      "Lay a release out in a web root as the launcher fetches it: releases/packages/NAME.zip, "
      "its chunk index NAME.zip.cidx when the manifest names one (taken from PACKAGE.cidx), "
      "then releases/preview/macos-arm64.json. Refuses what the launcher would refuse, and a "
      "lower build than the one published now.");
  publishCommand->add_option("--manifest", publishOptions.manifest, "The signed manifest")
      ->required();
  publishCommand->add_option("--package", publishOptions.package, "The package it names");
  publishCommand->add_option("--host", publishOptions.host, kHostHelp);
  auto* publicKeyOption = publishCommand->add_option(
      "--public-key", publishOptions.publicKey,
      "The release public key the launcher is built with (its SHA-256 fingerprint is the one "
      "the launcher's configure printed): the manifest's signature must verify with it. "
      "Without it the signature is not checked");
  publishCommand
      ->add_option("--root-public-keys", publishOptions.rootPublicKeys,
                   "PEM file of the root keys the launcher is built with: a certified manifest "
                   "must verify with the key its certificate vouches for, the certificate with "
                   "one of these keys")
      ->needs(publicKeyOption);
  publishCommand->add_flag("--allow-lower-build", publishOptions.allowLowerBuild,
                           "Replace the published manifest even with a lower build, which every "
                           "launcher that installed the published one refuses");
  publishCommand->add_option("--candidate-manifest", publishOptions.candidateManifest,
                             "The candidate manifest the manifest names, written to "
                             "releases/candidates/ before the manifest");
  publishCommand->add_option("--candidate-package", publishOptions.candidatePackage,
                             "The package the candidate manifest names, written before it");
  publishCommand->add_option("WEBROOT", publishOptions.webRoot, "The folder the web server serves")
      ->required();

  if (std::optional<int> status = tools::parseCommandLine(app, argc, argv)) {
    return *status;
  }
  if (keygenCommand->parsed()) {
    return keygen(privatePath, publicPath, rootKey);
  }
  if (certifyCommand->parsed()) {
    return certify(certifyOptions);
  }
  if (signCommand->parsed()) {
    return sign(signOptions);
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
    return publish(publishOptions);
  }
  return verify(verifyOptions);
}

}  // namespace

int main(int argc, char** argv) try {
  return tools::finishOutput(run(argc, argv), "cannot write the answer to standard output");
} catch (const std::exception& failure) {
  return tools::reportFailure(failure);
}
