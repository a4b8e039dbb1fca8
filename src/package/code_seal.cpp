/*
 * Decides whether a bundle on disk is exactly what its signed seal lists. verifySeal proves the
 * seal's signature before it reads the listing from the payload; bundleContents walks the disk
 * into lists of the same kind, and the two are compared in both directions. File contents are
 * hashed last, once names and executable bits agree. Every mismatch goes to refuse, which throws,
 * so only the first one found is reported.
 */
#include "package/code_seal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "manifest/release.hpp"
#include "manifest/verify.hpp"
#include "package/file_hash.hpp"
#include "package/seal_listing.hpp"
#include "package/zip_check.hpp"
#include "platform/files.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kLargestSeal = std::uintmax_t{64} * 1024 * 1024;
constexpr char kPrefix[] = "安装校验失败：";

[[noreturn]] void refuse(const std::string& reason) {
  throw UpdateFailure(kPrefix + reason);
}

std::string readSeal(const fs::path& bundle) {
  struct stat info {};
  const fs::path sealFile = bundle / kSealPath;
  // lstat does not follow links, so a symbolic link in the seal's place is refused even if it
  // leads to a regular file.
  if (::lstat(sealFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    refuse(std::string("code seal missing or not a regular file: ") + kSealPath);
  }
  // The limit itself is refused: 67,108,863 bytes pass, 67,108,864 do not. Checking first turns an
  // oversized seal away without loading it.
  if (static_cast<std::uintmax_t>(info.st_size) >= kLargestSeal) {
    refuse(std::string("code seal too large: ") + kSealPath);
  }
  return platform::readFile(sealFile);
}

}  // namespace

BundleContents bundleContents(const fs::path& bundle) {
  const std::string sealFolder = fs::path(kSealPath).parent_path().string();
  BundleContents contents;
  // Stops at the first entry no seal may list: the lists are of no use after it.
  auto stop = [&contents](const std::string& reason) {
    contents.refused = reason;
    return contents;
  };
  // Paths are relative to the bundle; the empty one is the bundle folder itself.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(bundle / folder)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting makes the same bundle give the same refusal each
    // time.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = folder.empty() ? name : folder + "/" + name;
      // The seal cannot list its own hash, so it is left out of the contents.
      if (path == kSealPath) {
        continue;
      }
      if (!validEntry(path)) {
        return stop("unsafe name: " + path);
      }
      struct stat info {};
      if (::lstat((bundle / path).c_str(), &info) != 0) {
        throw fs::filesystem_error("cannot read", bundle / path,
                                   std::error_code(errno, std::system_category()));
      }
      if (S_ISLNK(info.st_mode)) {
        return stop("symbolic link not allowed: " + path);
      }
      if (S_ISDIR(info.st_mode)) {
        // The seal's folder is not reported but is still walked, so a stray file beside the seal
        // shows up as added.
        if (path != sealFolder) {
          contents.folders.push_back(path);
        }
        pending.push_back(path);
      } else if (S_ISREG(info.st_mode)) {
        // Only the owner's execute bit counts: modes 0755 and 0700 both give true, 0644 gives
        // false.
        contents.files.emplace(path, (info.st_mode & S_IXUSR) != 0);
      } else {
        return stop("unsupported file type: " + path);
      }
    }
  }
  // The last folder found is walked first, giving for example a, b, b/y, a/x; verifySeal's binary
  // search needs a, a/x, b, b/y.
  std::sort(contents.folders.begin(), contents.folders.end());
  return contents;
}

void verifySeal(const fs::path& bundle, std::string_view codeSigningPublicKeyPem) {
  struct stat info {};
  if (::lstat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    refuse(bundle.filename().string() + ": not a bundle folder");
  }
  const std::string signatureFailure =
      std::string(kPrefix) + kSealPath + ": code seal signature invalid";
  std::string payload;
  try {
    // Only JSON errors are reworded below; refusals from readSeal and signature failures already
    // carry the prefix and pass through.
    payload = verifiedPayload(readSeal(bundle), codeSigningPublicKeyPem, signatureFailure.c_str());
  } catch (const nlohmann::json::exception& error) {
    refuse(std::string(kSealPath) + ": " + error.what());
  }
  SealListing listing = readSealListing(payload);

  const BundleContents contents = bundleContents(bundle);
  if (contents.refused) {
    refuse(*contents.refused);
  }
  // Every listed folder exists, and nothing unlisted does.
  for (const std::string& folder : listing.folders) {
    if (!std::binary_search(contents.folders.begin(), contents.folders.end(), folder)) {
      refuse((contents.files.contains(folder) ? "not a folder: " : "folder missing: ") + folder);
    }
  }
  for (const std::string& folder : contents.folders) {
    // This search relies on the listing's folders being sorted by bytes as well.
    if (!std::binary_search(listing.folders.begin(), listing.folders.end(), folder)) {
      refuse("folder added: " + folder);
    }
  }
  std::vector<std::string> paths;
  for (const auto& [path, sealed] : listing.files) {
    auto found = contents.files.find(path);
    if (found == contents.files.end()) {
      refuse("file missing: " + path);
    }
    if (found->second != sealed.executable) {
      refuse("executable bit changed: " + path);
    }
    paths.push_back(path);
  }
  for (const auto& [path, executable] : contents.files) {
    if (!listing.files.contains(path)) {
      refuse("file added: " + path);
    }
  }
  // hashes[i] belongs to paths[i], which the loop below depends on.
  std::vector<std::string> hashes = fileHashes(bundle, paths);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (hashes[i] != listing.files.at(paths[i]).sha256) {
      refuse("file modified: " + paths[i]);
    }
  }
}

}  // namespace brisvale
