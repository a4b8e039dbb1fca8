#include "seal/seal_listing.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "archive/zip_check.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "seal/code_seal.hpp"

namespace brisvale {
namespace {

using nlohmann::json;

// A failed seal reaches the player the way a failed checking tool would.
[[noreturn]] void refuse(const std::string& reason) {
  throw UpdateFailure(FailureKind::checkFailed, std::string(kSealPath) + ": " + reason);
}

[[noreturn]] void invalid(const std::string& detail) {
  refuse("invalid listing: " + detail);
}

// How a refusal names a bad entry: by its path when that is a string, else by its place in
// its list. An entry can nest as deep as the seal is long, and writing it out would recurse
// as deep and exhaust the stack.
std::string entryName(const json* path, std::size_t index) {
  if (path != nullptr && path->is_string()) {
    return path->dump();
  }
  std::string place = "#";
  place += std::to_string(index);
  return place;
}

}  // namespace

SealListing readSealListing(std::string_view payload) {
  json document;
  try {
    document = json::parse(payload);
  } catch (const json::exception& error) {
    refuse(error.what());
  }
  if (!document.is_object() || !document.contains("folders") || !document.contains("files") ||
      !document["folders"].is_array() || !document["files"].is_array()) {
    invalid(R"(expected an object with the arrays "folders" and "files")");
  }
  SealListing listing;
  const std::string* previous = nullptr;
  const json& folders = document["folders"];
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const json& folder = folders[i];
    if (!folder.is_string() || !validEntry(folder.get_ref<const std::string&>())) {
      invalid("bad folder entry " + entryName(&folder, i));
    }
    const auto& path = folder.get_ref<const std::string&>();
    if (previous != nullptr && !(*previous < path)) {
      invalid("folders not sorted or repeated at " + path);
    }
    listing.folders.push_back(path);
    previous = &listing.folders.back();
  }
  std::string last;
  const json& files = document["files"];
  for (std::size_t i = 0; i < files.size(); ++i) {
    const json& file = files[i];
    const json* pathMember = file.is_object() && file.contains("path") ? &file.at("path") : nullptr;
    if (pathMember == nullptr || !pathMember->is_string() || !file.contains("sha256") ||
        !file["sha256"].is_string() || !file.contains("executable") ||
        !file["executable"].is_boolean() ||
        (file.contains("size") && !file["size"].is_number_unsigned())) {
      invalid("bad file entry " + entryName(pathMember, i));
    }
    std::string path = pathMember->get<std::string>();
    std::string sha256 = file["sha256"].get<std::string>();
    if (!validEntry(path) || !isLowerHexHash(sha256)) {
      invalid("bad file entry " + entryName(pathMember, i));
    }
    if (!listing.files.empty() && !(last < path)) {
      invalid("files not sorted or repeated at " + path);
    }
    last = path;
    std::optional<std::int64_t> size;
    if (file.contains("size")) {
      const std::uint64_t bytes = file["size"].get<std::uint64_t>();
      if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        invalid("bad file entry " + path);
      }
      size = static_cast<std::int64_t>(bytes);
    }
    listing.files.emplace(path, SealedFile{sha256, file["executable"].get<bool>(), size});
  }
  return listing;
}

}  // namespace brisvale
