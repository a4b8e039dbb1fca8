#include "seal/code_seal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "archive/zip_check.hpp"
#include "base/parallel.hpp"
#include "hash/file_hash.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "platform/cancellation.hpp"
#include "platform/files.hpp"
#include "seal/seal_listing.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kLargestSeal = std::uintmax_t{64} * 1024 * 1024;
[[noreturn]] void refuse(const std::string& reason) {
  throw UpdateFailure(FailureKind::checkFailed, reason);
}

std::string readSeal(const fs::path& bundle) {
  struct stat info {};
  const fs::path sealFile = bundle / kSealPath;
  if (::lstat(sealFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    refuse(std::string("code seal missing or not a regular file: ") + kSealPath);
  }
  if (static_cast<std::uintmax_t>(info.st_size) >= kLargestSeal) {
    refuse(std::string("code seal too large: ") + kSealPath);
  }
  return platform::readFile(sealFile);
}

}  // namespace

BundleContents bundleContents(const fs::path& bundle) {
  const std::string sealFolder = fs::path(kSealPath).parent_path().string();
  // First the names, in the order of a walk that takes each folder's entries in byte order
  // and then goes into its subfolders, the last one first; a folder listing tells which
  // entries are folders without reading each entry. Then every entry's own details, on all
  // cores: a bundle of 100,000 files spends most of its walk on them. Then the entries are
  // judged in the order of the walk, so the first one no seal may list is the one reported.
  struct Found {
    std::string path;
    bool folder = false;
  };
  std::vector<Found> found;
  std::optional<std::string> unsafe;  // the first name no seal may list, where the walk ended
  std::vector<std::string> pending{""};
  while (!pending.empty() && !unsafe) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    std::vector<Found> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(bundle / folder)) {
      entries.push_back(
          {entry.path().filename().string(), !entry.is_symlink() && entry.is_directory()});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Found& a, const Found& b) { return a.path < b.path; });
    for (Found& entry : entries) {
      std::string path = folder.empty() ? entry.path : folder + "/" + entry.path;
      if (path == kSealPath) {
        continue;
      }
      if (!validEntry(path)) {
        unsafe = path;
        break;
      }
      if (entry.folder) {
        pending.push_back(path);
      }
      found.push_back({std::move(path), entry.folder});
    }
  }

  std::vector<mode_t> modes(found.size());
  std::vector<int> errors(found.size());
  inParallel(found.size(), [&](std::size_t i) {
    struct stat info {};
    if (::lstat((bundle / found[i].path).c_str(), &info) != 0) {
      errors[i] = errno;
    }
    modes[i] = info.st_mode;
  });

  BundleContents contents;
  // Stops at the first entry no seal may list: the lists are of no use after it.
  auto stop = [&contents](const std::string& reason) {
    contents.refused = reason;
    return contents;
  };
  for (std::size_t i = 0; i < found.size(); ++i) {
    const std::string& path = found[i].path;
    if (errors[i] != 0) {
      throw fs::filesystem_error("cannot read", bundle / path,
                                 std::error_code(errors[i], std::system_category()));
    }
    const mode_t mode = modes[i];
    if (S_ISLNK(mode)) {
      return stop("symbolic link not allowed: " + path);
    }
    if (S_ISDIR(mode) != found[i].folder) {
      return stop("changed while being checked: " + path);
    }
    if (S_ISDIR(mode)) {
      if (path != sealFolder) {
        contents.folders.push_back(path);
      }
    } else if (S_ISREG(mode)) {
      contents.files.emplace(path, (mode & S_IXUSR) != 0);
    } else {
      return stop("unsupported file type: " + path);
    }
  }
  if (unsafe) {
    return stop("unsafe name: " + *unsafe);
  }
  std::sort(contents.folders.begin(), contents.folders.end());
  return contents;
}

SealListing verifiedSealListing(const fs::path& bundle, std::string_view codeSigningPublicKeyPem) {
  const UpdateFailure signatureFailure(FailureKind::checkFailed,
                                       std::string(kSealPath) + ": code seal signature invalid");
  std::string payload;
  try {
    payload = verifiedPayload(readSeal(bundle), codeSigningPublicKeyPem, signatureFailure);
  } catch (const nlohmann::json::exception& error) {
    refuse(std::string(kSealPath) + ": " + error.what());
  }
  return readSealListing(payload);
}

void verifySeal(const fs::path& bundle, std::string_view codeSigningPublicKeyPem,
                const std::stop_token& stop) {
  struct stat info {};
  if (::lstat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    refuse(bundle.filename().string() + ": not a bundle folder");
  }
  // The seal is verified and read on a thread of its own while the bundle is walked and
  // each of its files hashed on all cores, for reading a seal that lists 100,000 files takes
  // as long as hashing them. Failures are reported in the order of the checks all the same:
  // the seal's first, then what the bundle holds, then what its files hold.
  std::optional<SealListing> listing;
  std::exception_ptr sealFailure;
  std::atomic<bool> sealRefused{false};
  std::jthread reading([&] {
    try {
      listing = verifiedSealListing(bundle, codeSigningPublicKeyPem);
    } catch (...) {
      sealFailure = std::current_exception();
      sealRefused = true;
    }
  });
  BundleContents contents;
  std::vector<std::string> paths;
  std::vector<std::string> hashes;
  std::exception_ptr contentsFailure;
  try {
    contents = bundleContents(bundle);
    if (!contents.refused) {
      for (const auto& [path, executable] : contents.files) {
        paths.push_back(path);
      }
      hashes.resize(paths.size());
      inParallel(paths.size(), [&](std::size_t i) {
        // Of no use once the seal is refused.
        if (!sealRefused) {
          platform::stopIfRequested(stop);
          hashes[i] = fileHash(bundle / paths[i]);
        }
      });
    }
  } catch (...) {
    contentsFailure = std::current_exception();
  }
  reading.join();
  platform::stopIfRequested(stop);
  if (sealFailure) {
    std::rethrow_exception(sealFailure);
  }
  if (contentsFailure) {
    std::rethrow_exception(contentsFailure);
  }
  if (contents.refused) {
    refuse(*contents.refused);
  }
  // Every listed folder exists, and nothing unlisted does.
  for (const std::string& folder : listing->folders) {
    if (!std::binary_search(contents.folders.begin(), contents.folders.end(), folder)) {
      refuse((contents.files.contains(folder) ? "not a folder: " : "folder missing: ") + folder);
    }
  }
  for (const std::string& folder : contents.folders) {
    if (!std::binary_search(listing->folders.begin(), listing->folders.end(), folder)) {
      refuse("folder added: " + folder);
    }
  }
  for (const auto& [path, sealed] : listing->files) {
    auto found = contents.files.find(path);
    if (found == contents.files.end()) {
      refuse("file missing: " + path);
    }
    if (found->second != sealed.executable) {
      refuse("executable bit changed: " + path);
    }
  }
  for (const auto& [path, executable] : contents.files) {
    if (!listing->files.contains(path)) {
      refuse("file added: " + path);
    }
  }
  // Both lists now hold the same paths, in the same order.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (hashes[i] != listing->files.at(paths[i]).sha256) {
      refuse("file modified: " + paths[i]);
    }
  }
}

}  // namespace brisvale
