#include "archive/zip_check.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <deque>
#include <exception>
#include <fstream>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "archive/name_patterns.hpp"
#include "archive/tool_runner.hpp"
#include "base/parallel.hpp"
#include "manifest/update_failure.hpp"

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
    throw UpdateFailure(FailureKind::unsafePath);
  }
  for (std::string_view name : names) {
    if (!validEntry(name)) {
      throw UpdateFailure(FailureKind::unsafePath);
    }
  }
  NameKeys keys(listing);
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  for (std::string_view name : names) {
    if (!seen.insert(keys.key(name)).second) {
      throw UpdateFailure(FailureKind::unsafePath);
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
    throw UpdateFailure(FailureKind::symbolicLink);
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
        throw UpdateFailure(FailureKind::symbolicLink);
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
      throw UpdateFailure(FailureKind::symbolicLink);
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
    throw UpdateFailure(FailureKind::unsafePath);
  }
  if (end.status != kNothingMatched) {
    throw toolFailure(end.head);
  }
}

// The names of the name listing, in its order, once every check of the names has passed.
// Of the listing and all that was built from it only the names outlive the call.
std::vector<std::string> listedNames(const fs::path& archive, const platform::ZipTools& tools) {
  const std::string listing = run(tools.unzip, {"-Z", "-1", archive.string()});
  std::vector<std::string> names;
  for (std::string_view name : checkedLines(listing)) {
    names.emplace_back(name);
  }
  if (listing.find('^') != std::string::npos) {
    refuseControlCharacters(archive, tools);
  }
  return names;
}

// What a long listing showed, its lines judged as they came and none kept.
struct LongListing {
  ToolEnd end;
  bool link = false;  // a line began with "l": a symbolic link
  bool shown = true;  // every line was one of typeShown's
  std::exception_ptr failure;

  void judge(std::string_view line) {
    if (!line.empty()) {
      link = link || line.front() == 'l';
      shown = shown && typeShown(line);
    }
  }
};

// "zipinfo -l ARCHIVE", every entry in one listing. Once `abandoned` is set it reads no
// further line, and zipinfo ends on a closed pipe.
LongListing wholeLongListing(const fs::path& archive, const platform::ZipTools& tools,
                             const std::atomic<bool>* abandoned = nullptr) {
  struct Abandoned {};
  LongListing details;
  try {
    details.end = runLines(tools.zipinfo, {"-l", archive.string()}, [&](std::string_view line) {
      if (abandoned != nullptr && *abandoned) {
        throw Abandoned{};
      }
      details.judge(line);
    });
  } catch (...) {
    details.failure = std::current_exception();
  }
  return details;
}

// The checks of the long listing, which come after the names' in validateZip's order: the
// tool's failure, then a link, then what the verbose listing finds.
void refuseLongListing(const LongListing& details, const fs::path& archive,
                       const platform::ZipTools& tools) {
  if (details.failure) {
    std::rethrow_exception(details.failure);
  }
  if (details.end.status != 0) {
    throw toolFailure(details.end.head);
  }
  if (details.link) {
    throw UpdateFailure(FailureKind::symbolicLink);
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
}

// From this many entries the long listing is read in shares. Measured, the two ways take
// as long at 2,000 entries (26 ms); at 500 the shares take 17 ms against 9, at 16,000 104 ms
// against 162.
constexpr std::size_t kManyEntries = 2000;
constexpr unsigned kMostShares = 8;
// Each zipinfo reads the whole central directory and tests every entry against each of its
// patterns (about 10 ms per pattern for 200,000 entries), so a share has few: more than one
// each only so that dealing them out leaves no share much larger than the others, and
// names too varied to be held by this many are listed whole.
constexpr std::size_t kSelectionsPerShare = 2;
constexpr std::size_t kMostPatterns = std::size_t{64} * kMostShares;

// How many entries the end record of `archive` says it holds (0xFFFF where the true count
// is in a ZIP64 record), or nothing when no end record is found. Only the way the long
// listing is read rests on it: a wrong count costs time, never a check.
std::optional<std::size_t> recordedEntries(const fs::path& archive) {
  constexpr std::streamoff kRecord = 22;  // the end record but its comment
  constexpr std::streamoff kMostComment = 0xFFFF;
  std::ifstream file(archive, std::ios::binary | std::ios::ate);
  const std::streamoff size = file ? static_cast<std::streamoff>(file.tellg()) : -1;
  if (size < kRecord) {
    return std::nullopt;
  }
  const std::streamoff start = std::max<std::streamoff>(0, size - kRecord - kMostComment);
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  if (!file.seekg(start) || !file.read(tail.data(), static_cast<std::streamsize>(tail.size()))) {
    return std::nullopt;
  }
  std::size_t at = tail.rfind(std::string_view("PK\x05\x06", 4));
  if (at == std::string::npos || tail.size() - at < static_cast<std::size_t>(kRecord)) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(static_cast<unsigned char>(tail[at + 10]) |
                                  static_cast<unsigned char>(tail[at + 11]) << 8);
}

// The count on zipinfo's totals line, "2 files, 10 bytes uncompressed, ..." or "1 file, ...".
std::optional<std::size_t> totalOn(std::string_view line) {
  std::size_t count = 0;
  auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), count);
  if (error != std::errc{}) {
    return std::nullopt;
  }
  std::string_view rest(end, static_cast<std::size_t>(line.data() + line.size() - end));
  return rest.starts_with(count == 1 ? " file, " : " files, ") ? std::optional(count)
                                                               : std::nullopt;
}

// Whether a line of the long listing ends in a space and `name`, as an entry's line does.
bool namedBy(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line.ends_with(name) &&
         line[line.size() - name.size() - 1] == ' ';
}

// One zipinfo over a share of the entries, "zipinfo -l -t ARCHIVE PATTERN...", and what
// proves that it listed the share's entries and nothing else: one line for each of them, in
// the order of the name listing, ending in a space and its name; then the totals line
// (asked for with -t: zipinfo prints none for chosen entries by default), counting as many
// entries; nothing more; and a clean end.
struct Share {
  std::vector<std::string> patterns;
  std::vector<std::string_view> names;  // what the patterns select, in the listing's order
  LongListing details;
  std::size_t listed = 0;  // how many of `names` have had their line
  std::optional<std::size_t> total;
  bool stray = false;  // a line that is none of those

  void read(std::string_view line) {
    if (line.empty()) {
      return;
    }
    details.judge(line);
    if (total) {
      stray = true;  // nothing follows the totals
    } else if (listed < names.size() && namedBy(line, names[listed])) {
      ++listed;
    } else {
      total = totalOn(line);
      stray = stray || !total;
    }
  }

  bool proven() const {
    return !details.failure && details.end.status == 0 && !stray && listed == names.size() &&
           total == names.size();
  }
};

// The long listing of the checked `names`, read in shares at once, or nothing when the
// shares cannot be made or cannot be shown to have listed every entry once.
//
// The shares cannot overlap by construction: divideNames cuts the sorted names into runs,
// each selected by a pattern that no name of another run matches (a prefix that no other
// run's names begin with, or a prefix and a range of next characters that the neighbouring
// runs' names fall outside), and each run goes to one share. That zipinfo matches the
// patterns as divideNames means is not taken on trust, though: each share's output must
// prove it (see Share), and the shares' names must add up to the checked names.
std::optional<LongListing> sharedLongListing(const fs::path& archive,
                                             const platform::ZipTools& tools,
                                             const std::vector<std::string>& names) {
  const unsigned count = std::min(kMostShares, std::max(1u, std::thread::hardware_concurrency()));
  if (count < 2 || !std::all_of(names.begin(), names.end(),
                                [](const std::string& name) { return literalMember(name); })) {
    return std::nullopt;
  }
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  std::vector<std::string_view> sorted;
  sorted.reserve(names.size());
  for (std::size_t i : order) {
    sorted.emplace_back(names[i]);
  }
  const std::vector<Selection> selections = divideNames(
      sorted, (names.size() + count * kSelectionsPerShare - 1) / (count * kSelectionsPerShare));
  if (selections.size() > kMostPatterns) {
    return std::nullopt;
  }

  // The selections hold the sorted names one run after another, and each went to one share;
  // so each name's share follows, and each share's names in the listing's order.
  std::vector<Share> shares(count);
  std::vector<std::size_t> shareOf(names.size());
  std::vector<std::vector<std::size_t>> dealt = dealSelections(selections, count);
  std::vector<std::size_t> selectionShare(selections.size());
  for (std::size_t share = 0; share < count; ++share) {
    for (std::size_t selection : dealt[share]) {
      selectionShare[selection] = share;
      shares[share].patterns.push_back(selections[selection].pattern(Wildcards::crossSlash));
    }
  }
  for (std::size_t selection = 0, at = 0; selection < selections.size(); ++selection) {
    for (std::size_t end = at + selections[selection].files; at < end; ++at) {
      shareOf[order[at]] = selectionShare[selection];
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    shares[shareOf[i]].names.emplace_back(names[i]);
  }
  std::erase_if(shares, [](const Share& share) { return share.patterns.empty(); });

  // Every share's zipinfo at once. A share's failure is kept with it: it only means that
  // the shares prove nothing.
  auto list = [&](std::size_t at) {
    Share& share = shares[at];
    std::vector<std::string> arguments{"-l", "-t", archive.string()};
    arguments.insert(arguments.end(), share.patterns.begin(), share.patterns.end());
    try {
      share.details.end =
          runLines(tools.zipinfo, arguments, [&share](std::string_view line) { share.read(line); });
    } catch (...) {
      share.details.failure = std::current_exception();
    }
  };
  inParallel(shares.size(), list, {.threads = shares.size(), .callerTakesPart = false});

  // Each share proved that it listed its names, and the shares' names are as many as the
  // checked names, each in one share: then every entry's line was judged, once.
  std::size_t listed = 0;
  LongListing details;
  for (const Share& share : shares) {
    if (!share.proven()) {
      return std::nullopt;
    }
    listed += share.names.size();
    details.link = details.link || share.details.link;
    details.shown = details.shown && share.details.shown;
  }
  if (listed != names.size()) {
    return std::nullopt;
  }
  return details;
}

}  // namespace

std::vector<std::string> validateZip(const fs::path& archive, const platform::ZipTools& tools) {
  // Every archive that passes needs both listings. The long listing's lines are judged as
  // they come and none is kept. The failures are reported in the order of the checks,
  // whichever tool ended first: the name listing's first, the long listing's after.
  //
  // The long listing takes zipinfo several times as long as the names take unzip, and not
  // for reading the archive: it writes each line in about seven write() calls, which into a
  // pipe, as it must be read here, is slower still. One zipinfo is therefore never much quicker
  // than that, and an archive of many entries has its long listing divided once the names are
  // checked: several zipinfo processes at once, each listing a share of the entries that a few name
  // patterns choose (see sharedLongListing). A share stands for the listing of its entries only
  // when its output proves that it listed them all (see Share); where any share cannot be made or
  // proven, one zipinfo lists every entry after all. Fewer entries, by the count the
  // archive's end record gives, are listed by one zipinfo started beside the name listing.
  std::optional<std::size_t> recorded = recordedEntries(archive);
  if (recorded && *recorded >= kManyEntries) {
    std::vector<std::string> names = listedNames(archive, tools);
    std::optional<LongListing> details;
    if (names.size() >= kManyEntries) {
      details = sharedLongListing(archive, tools, names);
    }
    refuseLongListing(details ? *details : wholeLongListing(archive, tools), archive, tools);
    return names;
  }

  std::atomic<bool> abandoned{false};
  LongListing details;
  std::jthread reading([&] { details = wholeLongListing(archive, tools, &abandoned); });
  std::vector<std::string> names;
  try {
    names = listedNames(archive, tools);
  } catch (...) {
    abandoned = true;
    throw;
  }
  reading.join();
  refuseLongListing(details, archive, tools);
  return names;
}

}  // namespace brisvale
