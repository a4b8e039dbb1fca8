#include "package/zip_check.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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

namespace {

// The names of the listing, in its order, once every check of checkedNames has passed.
std::vector<std::string_view> checkedLines(std::string_view listing) {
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
  return names;
}

// Whether the long listing shows the type of the entry on a non-empty `line`, or the line is
// none of an entry's.
bool typeShown(std::string_view line) {
  // Files and folders; the totals line; the two header lines.
  return line.front() == '-' || line.front() == 'd' ||
         (line.front() >= '0' && line.front() <= '9') || line.starts_with("Archive:  ") ||
         line.starts_with("Zip file size: ");
}

}  // namespace

std::size_t checkedNames(std::string_view listing) {
  return checkedLines(listing).size();
}

void refuseSymbolicLinks(std::string_view details) {
  // Lines begin at the start of the text and after each line feed, and an empty line begins
  // with no letter.
  if (details.starts_with('l') || details.find("\nl") != std::string_view::npos) {
    throw UpdateFailure(kSymbolicLink);
  }
}

bool everyTypeShown(std::string_view details) {
  std::vector<std::string_view> lines = nonEmptyLines(details);
  return std::all_of(lines.begin(), lines.end(), typeShown);
}

namespace {

constexpr unsigned kFileType = 0170000;
constexpr unsigned kLinkType = 0120000;

// The number the first run of `digits` in `text` spells in `base`, or nothing.
std::optional<unsigned long> numberIn(std::string_view text, int base) {
  std::size_t used = 0;
  try {
    std::string digits(text);
    unsigned long value = std::stoul(digits, &used, base);
    return used > 0 ? std::optional(value) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The bytes of a hex dump line such as "    cd 29 12 f1 ff a1 00 00." or, after a long
// subfield's "The first", "    20 are:   69 11 d0 20 ff a1 00 00 ...".
std::vector<unsigned> dumpedBytes(std::string_view line) {
  if (std::size_t are = line.find(" are:"); are != std::string_view::npos) {
    line.remove_prefix(are + 5);
  }
  std::vector<unsigned> bytes;
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      continue;
    }
    if (i + 1 < line.size() && hex(line[i]) >= 0 && hex(line[i + 1]) >= 0) {
      bytes.push_back(static_cast<unsigned>(hex(line[i]) * 16 + hex(line[i + 1])));
      ++i;
      continue;
    }
    break;  // the closing "." or anything else ends the dump
  }
  return bytes;
}

}  // namespace

void VerboseLinkCheck::line(std::string_view text) {
  // "  Unix file attributes (120777 octal):  lrwxrwxrwx", and so for VMS and Amiga: the high
  // 16 bits of the external attributes, a link whatever system they are said to come from.
  constexpr std::string_view attributes = " file attributes (";
  if (std::size_t at = text.find(attributes); at != std::string_view::npos) {
    std::string_view rest = text.substr(at + attributes.size());
    std::size_t close = rest.find(" octal)");
    if (close != std::string_view::npos) {
      if (auto mode = numberIn(rest.substr(0, close), 8);
          mode && (*mode & kFileType) == kLinkType) {
        throw UpdateFailure(kSymbolicLink);
      }
    }
  }
  // An ASi Unix extra field carries a mode of its own (after a four-byte checksum), which
  // unzip takes for an entry whose external attributes hold none; zipinfo dumps its bytes
  // on the line after the subfield's own.
  if (asiDumpFollows_) {
    asiDumpFollows_ = false;
    std::vector<unsigned> bytes = dumpedBytes(text);
    if (bytes.size() >= 6 && ((bytes[4] | bytes[5] << 8) & kFileType) == kLinkType) {
      throw UpdateFailure(kSymbolicLink);
    }
  }
  // "... and 14 data bytes:" or "... and 74 data bytes.  The first" come before a dump;
  // "... and 0 data bytes." comes without one.
  if (text.find("subfield with ID 0x756e") != std::string_view::npos &&
      !text.ends_with("data bytes.")) {
    asiDumpFollows_ = true;
  }
}

void refuseVerboseLinks(std::string_view verbose) {
  VerboseLinkCheck check;
  std::size_t start = 0;
  while (start <= verbose.size()) {
    std::size_t end = std::min(verbose.find('\n', start), verbose.size());
    check.line(verbose.substr(start, end - start));
    start = end + 1;
  }
}

namespace {

// unzip shows each C0 control character of a name as "^" and a letter, just as it shows a
// name holding "^" and that letter, and drops it when it writes the name out: "New\x01Game"
// would land on "NewGame". A "^" in the listing therefore means asking unzip itself, in the
// mode in which it extracts and with the names it would extract under, whether a name holds
// a control character.
void refuseControlCharacters(const fs::path& archive, const platform::ZipTools& tools) {
  constexpr int kNothingMatched = 11;
  ToolEnd end =
      runLines(tools.unzip, {"-l", archive.string(), "*[\x01-\x1f]*"}, [](std::string_view) {});
  if (end.status == 0) {
    throw UpdateFailure(kUnsafePath);
  }
  if (end.status != kNothingMatched) {
    throw toolFailure(end.head);
  }
}

}  // namespace

std::vector<std::string> validateZip(const fs::path& archive, const platform::ZipTools& tools) {
  // Every archive that passes needs both listings, so the long one is read while the names
  // are listed and checked: the long listing takes zipinfo several times as long as the
  // names take unzip. Its lines are judged as they come and none is kept. The failures are
  // reported in the order of the checks all the same: the name listing's first, the long
  // listing's after, whichever tool ended first.
  struct LongListing {
    ToolEnd end;
    bool link = false;
    bool shown = true;
    std::exception_ptr failure;
  } details;
  std::atomic<bool> abandoned{false};
  struct Abandoned {};
  std::jthread reading([&] {
    try {
      details.end = runLines(tools.zipinfo, {"-l", archive.string()}, [&](std::string_view line) {
        if (abandoned) {
          throw Abandoned{};  // zipinfo then ends on a closed pipe
        }
        if (!line.empty()) {
          details.link = details.link || line.front() == 'l';
          details.shown = details.shown && typeShown(line);
        }
      });
    } catch (...) {
      details.failure = std::current_exception();
    }
  });

  std::vector<std::string> names;
  try {
    // The listing and all that was built from it are gone before the next tool runs.
    const std::string listing = run(tools.unzip, {"-Z", "-1", archive.string()});
    for (std::string_view name : checkedLines(listing)) {
      names.emplace_back(name);
    }
    if (listing.find('^') != std::string::npos) {
      refuseControlCharacters(archive, tools);
    }
  } catch (...) {
    abandoned = true;
    throw;
  }
  reading.join();
  if (details.failure) {
    std::rethrow_exception(details.failure);
  }
  if (details.end.status != 0) {
    throw toolFailure(details.end.head);
  }
  if (details.link) {
    throw UpdateFailure(kSymbolicLink);
  }
  // The long listing shows the file type of a Unix-like entry as its first letter. What unzip
  // may make a link of and the long listing cannot show, a VMS entry or one with no type
  // there, is looked up in the verbose listing: slower by far, and never needed for an
  // archive of plain files and folders from a Unix-like packer.
  if (!details.shown) {
    VerboseLinkCheck check;
    ToolEnd end = runLines(tools.zipinfo, {"-v", archive.string()},
                           [&](std::string_view line) { check.line(line); });
    if (end.status != 0) {
      throw toolFailure(end.head);
    }
  }
  return names;
}

}  // namespace brisvale
