#include "package/zip_check.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "manifest/release.hpp"
#include "package/tool_runner.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

// The non-empty lines of `text`, untrimmed: a carriage return stays part of its line.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      lines.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return lines;
}

[[noreturn]] void unicodeFailure(UErrorCode status) {
  throw std::runtime_error(std::string("Unicode: ") + u_errorName(status));
}

// Names that differ only in letter case would unpack onto one file on a case-insensitive
// volume, and so would the composed and decomposed spellings of one text on a volume that
// normalises. Both are refused by reducing every name to one key: lowercased with the root
// locale's full mapping (never the process locale, so "I" is always "i" and "İ" is "i̇"),
// then in NFC, under which canonically equivalent texts are equal. Keys are UTF-8.
//
// ASCII names, the whole of most builds, need no tables: their root lowercase mapping is
// A-Z to a-z alone and they are always in NFC. Their keys are views into one lowercased
// copy of the listing, so that 200,000 names cost no allocation each.
class NameKeys {
 public:
  explicit NameKeys(std::string_view listing) : listing_(listing), lowered_(listing) {
    for (char& c : lowered_) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    UErrorCode status = U_ZERO_ERROR;
    nfc_ = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
      unicodeFailure(status);
    }
  }

  // The key of `name`, a part of the listing; valid as long as this object.
  std::string_view key(std::string_view name) {
    if (std::all_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      auto offset = static_cast<std::size_t>(name.data() - listing_.data());
      return std::string_view(lowered_).substr(offset, name.size());
    }
    if (name.size() > static_cast<std::size_t>(INT32_MAX)) {
      throw std::length_error("entry name too long");
    }
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    text.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString normal = nfc_->normalize(text, status);
    if (U_FAILURE(status) || normal.isBogus()) {
      unicodeFailure(U_FAILURE(status) ? status : U_MEMORY_ALLOCATION_ERROR);
    }
    normal.toUTF8String(others_.emplace_back());
    return others_.back();
  }

 private:
  std::string_view listing_;
  std::string lowered_;
  std::deque<std::string> others_;  // keys of the other names; a deque keeps them in place
  const icu::Normalizer2* nfc_ = nullptr;
};

}  // namespace

bool validEntry(std::string_view name) {
  if (name.ends_with('/')) {
    name.remove_suffix(1);
  }
  if (name.empty() || name.front() == '/') {
    return false;
  }
  for (char c : name) {
    if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  for (std::size_t start = 0;;) {
    std::size_t end = name.find('/', start);
    std::string_view piece = name.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") {
      return false;
    }
    if (end == std::string_view::npos) {
      return true;
    }
    start = end + 1;
  }
}

std::size_t checkedNames(std::string_view listing) {
  std::vector<std::string_view> names = nonEmptyLines(listing);
  if (names.empty() || names.size() > kMostEntries) {
    throw UpdateFailure(kUnsafePath);
  }
  for (std::string_view name : names) {
    if (!validEntry(name)) {
      throw UpdateFailure(kUnsafePath);
    }
  }
  NameKeys keys(listing);
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  for (std::string_view name : names) {
    if (!seen.insert(keys.key(name)).second) {
      throw UpdateFailure(kUnsafePath);
    }
  }
  return names.size();
}

void refuseSymbolicLinks(std::string_view details) {
  // A line of the long listing beginning with "l" is a symbolic link. Lines begin at the
  // start of the text and after each line feed, and an empty line begins with no letter.
  if (details.starts_with('l') || details.find("\nl") != std::string_view::npos) {
    throw UpdateFailure(kSymbolicLink);
  }
}

std::size_t validateZip(const fs::path& archive, const platform::ZipTools& tools) {
  // The listing and all that was built from it are gone before the next tool runs.
  std::size_t entries = checkedNames(run(tools.unzip, {"-Z", "-1", archive.string()}));
  refuseSymbolicLinks(run(tools.zipinfo, {"-l", archive.string()}));
  return entries;
}

}  // namespace brisvale
