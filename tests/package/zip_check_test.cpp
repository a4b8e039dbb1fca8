/*
 * Checks the validation of downloaded zip archives, from single entry names up to whole archives.
 * Validation asks one external tool for the names and another for a long listing, so the tests run
 * it both against real archives with the system's tools and against fake tools that print prepared
 * output. Either way the result becomes an Outcome, holding an entry count or a failure message,
 * which is compared as one value. Names are judged before the long listing is looked at, and
 * several cases depend on that order.
 */
#include "package/zip_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <map>
#include <optional>
#include <system_error>

#include "manifest/release.hpp"
#include "package/tool_runner.hpp"
#include "support/archives.hpp"
#include "support/fake_tools.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::FakeTool;
using testing::makeFakeTool;
using testing::TemporaryFolder;
using testing::writeZip;
using testing::ZipEntry;
using testing::zipFile;
using testing::zipFolder;
using testing::zipSymlink;

// What validateZip made of an archive: its entry count, or the failure's message.
struct Outcome {
  // Set on success and empty on failure; message is the other way round.
  std::optional<std::size_t> entries;
  std::string message;

  // Compares both members, so an expected failure must match the message exactly, not merely fail.
  bool operator==(const Outcome&) const = default;
  // GoogleTest finds this by argument-dependent lookup and uses it to print an Outcome in a failed
  // expectation.
  friend void PrintTo(const Outcome& outcome, std::ostream* out) {
    if (outcome.entries) {
      *out << "passes with " << *outcome.entries << " entries";
    } else {
      *out << "fails with \"" << outcome.message << '"';
    }
  }
};

Outcome passes(std::size_t entries) {
  return Outcome{entries, {}};
}
Outcome fails(std::string message) {
  return Outcome{std::nullopt, std::move(message)};
}

// Turns an UpdateFailure into an Outcome and lets other exceptions through, such as the
// std::system_error of a tool that can't be started.
Outcome validated(const fs::path& archive,
                  const platform::ZipTools& tools = platform::systemZipTools()) {
  try {
    return passes(validateZip(archive, tools));
  } catch (const UpdateFailure& failure) {
    return fails(failure.message());
  }
}

TEST(ValidEntryTest, AcceptsAndRejects) {
  struct Case {
    std::string name;
    bool valid;
  };
  // One trailing slash is allowed; after that, no piece between slashes may be empty, "." or "..".
  // So "a/..." passes, its last piece being three dots, while "a//" still has an empty piece.
  // Backslash, colon and the control characters up to 0x1F tried here are refused, but 0x7F
  // passes. The name with a NUL needs its explicit length, or it would end at "a" and be valid.
  const std::vector<Case> cases{
      {"NewGame.app/", true},
      {"NewGame.app/Contents/MacOS/NewGame", true},
      {"a", true},
      {"a/...", true},
      {".hidden/.config", true},
      {"with space/name .txt", true},
      {" ", true},
      {"a\x7F"
       "b",
       true},
      {"中文/ｆｕｌｌ：width", true},  // a full-width colon is not ":"
      {"Straße/ÉCLAIR", true},
      {"", false},
      {"/", false},
      {"/etc/passwd", false},
      {"/a/", false},
      {"a//b", false},
      {"a//", false},  // one slash removed, an empty piece remains
      {".", false},
      {"./", false},
      {"..", false},
      {"../a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"a/b/..", false},
      {"a/b/../", false},
      {"a\\b", false},
      {"..\\a", false},
      {"C:a", false},
      {"a:", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\rb", false},
      {"a\x1F", false},
      {"a\x1B[31m", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, which would otherwise garble the failure message.
    EXPECT_EQ(validEntry(c.name), c.valid) << ::testing::PrintToString(c.name);
  }
}

TEST(ValidateZipTest, RealArchives) {
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    Outcome outcome;
  };
  // Two names also count as unsafe when they become equal after lowercasing and normalising:
  // "CAFE" plus a combining accent lowers to "cafe" plus the accent, which composes to the same
  // text as the first name. The slash is not dropped for this, so "a" and "a/" stay distinct.
  // Folders are included in the count, giving 4 for the bundle. With both a link and an unsafe
  // name, the name is reported, as names are checked first.
  const std::vector<Case> cases{
      {"a bundle",
       {zipFolder("NewGame.app/"), zipFolder("NewGame.app/Contents/"),
        zipFile("NewGame.app/Contents/MacOS/NewGame", "#!", 0755),
        zipFile("NewGame.app/Contents/Resources/中文 name.txt", "x")},
       passes(4)},
      {"a file and a folder of one name", {zipFile("a"), zipFolder("a/")}, passes(2)},
      {"an unsafe name",
       {zipFile("NewGame.app/x"), zipFile("NewGame.app/../../x")},
       fails(kUnsafePath)},
      {"a name with a colon", {zipFile("NewGame.app/a:b")}, fails(kUnsafePath)},
      {"a name and its capitals",
       {zipFile("NewGame.app/readme.txt"), zipFile("NEWGAME.APP/README.TXT")},
       fails(kUnsafePath)},
      {"composed and decomposed é",
       {zipFile("NewGame.app/caf\u00e9"), zipFile("NewGame.app/cafe\u0301")},
       fails(kUnsafePath)},
      {"composed é and decomposed É",
       {zipFile("caf\u00e9"), zipFile("CAFE\u0301")},
       fails(kUnsafePath)},
      {"dotted capital I and i with a dot above",
       {zipFile("\u0130"), zipFile("i\u0307")},
       fails(kUnsafePath)},
      {"Kelvin sign and k", {zipFile("\u212A"), zipFile("k")}, fails(kUnsafePath)},
      // Lowercasing, not case folding: "ss" and "ß" stay apart.
      {"ß and SS", {zipFile("stra\u00dfe"), zipFile("STRASSE")}, passes(2)},
      {"a symbolic link with a valid name",
       {zipFolder("NewGame.app/"), zipFile("NewGame.app/real"),
        zipSymlink("NewGame.app/link", "real")},
       fails(kSymbolicLink)},
      {"a symbolic link and an unsafe name",
       {zipSymlink("a", "b"), zipFile("../c")},
       fails(kUnsafePath)},
      // The listing tool refuses an archive without entries itself.
      {"no entries", {}, fails(kCheckFailed + std::string("Empty zipfile.\n"))},
  };
  TemporaryFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one path, so the expected counts rely on writeZip replacing the previous
    // archive.
    writeZip(folder / "package.zip", c.entries);
    EXPECT_EQ(validated(folder / "package.zip"), c.outcome);
  }
}

TEST(ValidateZipTest, LowercasingIgnoresTheLocale) {
  struct Case {
    std::vector<ZipEntry> entries;
    Outcome outcome;
  };
  // In Turkish "I" lowers to dotless "ı"; the root mapping takes it to "i". "ñ" keeps a
  // name out of plain ASCII.
  const std::vector<Case> cases{
      {{zipFile("I"), zipFile("\u0131")}, passes(2)},
      {{zipFile("I\u00f1"), zipFile("\u0131\u00f1")}, passes(2)},
      {{zipFile("I"), zipFile("i")}, fails(kUnsafePath)},
      {{zipFile("I\u00f1"), zipFile("i\u00f1")}, fails(kUnsafePath)},
  };
  TemporaryFolder folder;
  // The default locale belongs to the whole process, so it is saved here and put back before any
  // outcome is compared.
  icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  // Under Turkish rules the first two cases would clash and the last two would pass, the reverse
  // of what is expected, so a lowercasing that followed the default locale would fail all four.
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::vector<Outcome> outcomes;
  for (const Case& c : cases) {
    writeZip(folder / "package.zip", c.entries);
    outcomes.push_back(validated(folder / "package.zip"));
  }
  icu::Locale::setDefault(saved, status);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcomes[i], cases[i].outcome) << cases[i].entries[0].name;
  }
}

TEST(ValidateZipTest, DamagedOrMissingArchiveFailsWithTheToolsOwnWords) {
  TemporaryFolder folder;
  writeZip(folder / "whole.zip", {zipFile("NewGame.app/a", std::string(4096, 'x'))});
  std::string bytes = testing::readFile(folder / "whole.zip");
  // These four bytes are the signature of a central directory header. The file's data is nothing
  // but "x", so the search can't stop inside it.
  std::size_t directory = bytes.find("PK\x01\x02");
  ASSERT_NE(directory, std::string::npos);
  // Spoils the third signature byte and leaves the length alone, so the end record still points at
  // this offset but no header is recognised there.
  bytes[directory + 2] = '\x09';
  testing::writeFile(folder / "damaged.zip", bytes);
  testing::writeFile(folder / "text.zip", "not an archive\n");
  const std::string damaged = (folder / "damaged.zip").string();
  const std::string text = (folder / "text.zip").string();
  const std::string missing = (folder / "missing.zip").string();
  struct Case {
    std::string archive;
    std::string start;
  };
  for (const Case& c : {
           Case{damaged, "error [" + damaged + "]:  start of central directory not found;\n"},
           Case{text, "[" + text + "]\n  End-of-central-directory signature not found."},
           Case{missing, "zipinfo:  cannot find or open " + missing + ", " + missing + ".zip or " +
                             missing + ".ZIP.\n"},
       }) {
    SCOPED_TRACE(c.archive);
    Outcome outcome = validated(c.archive);
    EXPECT_EQ(outcome.entries, std::nullopt);
    // Compares only the start, so whatever else the tool prints after these words doesn't matter.
    EXPECT_THAT(outcome.message, ::testing::StartsWith(kCheckFailed + c.start));
  }
}

class ValidateZipListingTest : public ::testing::Test {
 protected:
  // Stand-ins for the two listing tools; the archive itself is never read by them.
  platform::ZipTools tools(const FakeTool& unzip, const FakeTool& zipinfo) {
    return platform::ZipTools{makeFakeTool(folder.path(), "unzip", unzip),
                              makeFakeTool(folder.path(), "zipinfo", zipinfo)};
  }
  // No test creates this file. The path is just passed on to the fake tools as an argument.
  fs::path archive() const { return folder / "package.zip"; }

  // None of these lines starts with "l", the heading and the totals included, so this listing
  // passes the link check.
  static constexpr char kLongListing[] =
      "Archive:  package.zip\n"
      "Zip file size: 400 bytes, number of entries: 2\n"
      "drwxr-xr-x  3.0 unx        0 bx stor 24-Jan-01 00:00 a/\n"
      "-rw-r--r--  3.0 unx        1 tx stor 24-Jan-01 00:00 a/b\n"
      "2 files, 1 bytes uncompressed, 1 bytes compressed:  0.0%\n";

  // Holds the fake tools too, so the paths returned by tools() are good only while the fixture
  // lives.
  TemporaryFolder folder;
};

TEST_F(ValidateZipListingTest, EveryNonEmptyLineOfBothStreamsIsAName) {
  struct Case {
    std::string what;
    FakeTool unzip;
    Outcome outcome;
  };
  // Standard error is read as names as well, so the warning is refused for its colon. A kept
  // carriage return is refused as a control character. The bytes 0xFF and 0xFE are both ill-formed
  // UTF-8 and decode to the same replacement character, which makes the two names clash. An empty
  // list of names is refused too.
  const std::vector<Case> cases{
      {"empty lines dropped", FakeTool{.out = "\n\na/\n\na/b\n\n"}, passes(2)},
      {"no final line feed", FakeTool{.out = "a/\na/b"}, passes(2)},
      {"no names at all", FakeTool{.out = "\n\n"}, fails(kUnsafePath)},
      {"a warning holding a colon", FakeTool{.out = "a/\na/b\n", .err = "warning: odd\n"},
       fails(kUnsafePath)},
      {"a carriage return stays in its name", FakeTool{.out = "a/\r\na/b\r\n"}, fails(kUnsafePath)},
      {"an ill-formed name is judged decoded", FakeTool{.out = "a/\xFF\na/\xFE\n"},
       fails(kUnsafePath)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The long listing is harmless in each case, so the names alone decide the outcome.
    EXPECT_EQ(validated(archive(), tools(c.unzip, FakeTool{.out = kLongListing})), c.outcome);
  }
}

TEST_F(ValidateZipListingTest, AnyLongListingLineStartingWithLIsASymbolicLink) {
  const FakeTool names{.out = "a/\na/b\n"};
  struct Case {
    std::string listing;
    Outcome outcome;
  };
  // The test is on the first character alone and is case-sensitive: a bare "l" counts as a link,
  // while a leading space or a capital "L" does not. The passing count comes from the two names,
  // not from the lines of the listing.
  const std::vector<Case> cases{
      {kLongListing, passes(2)},
      {std::string(kLongListing) + "lrwxrwxrwx  3.0 unx 1 bx stor 24-Jan-01 00:00 a/c\n",
       fails(kSymbolicLink)},
      {"l\n", fails(kSymbolicLink)},
      {" lrwxrwxrwx\nLink\n", passes(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(validated(archive(), tools(names, FakeTool{.out = c.listing})), c.outcome);
  }
}

TEST_F(ValidateZipListingTest, ToolsGetTheirListingArgumentsAndTheirFailuresPropagate) {
  const std::string path = archive().string();
  // A failing tool's output ends up in the message, so a fake that echoes its arguments and exits
  // with an error reveals how it was called.
  EXPECT_EQ(validated(archive(), tools(FakeTool{.exitStatus = 1, .echoArguments = true}, {})),
            fails(kCheckFailed + ("[-Z][-1][" + path + "]")));
  EXPECT_EQ(validated(archive(), tools(FakeTool{.out = "a\n"},
                                       FakeTool{.exitStatus = 3, .echoArguments = true})),
            fails(kCheckFailed + ("[-l][" + path + "]")));
  // The long listing runs only for an archive whose names passed.
  EXPECT_EQ(validated(archive(), tools(FakeTool{.out = "a\nA\n"}, FakeTool{.exitStatus = 1})),
            fails(kUnsafePath));
  try {
    // A tool that can't be started raises std::system_error, not UpdateFailure, so validateZip is
    // called directly and the error code examined.
    validateZip(archive(), platform::ZipTools{folder / "no-unzip", folder / "no-zipinfo"});
    ADD_FAILURE() << "validated";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

// Built once per test program and only when asked for: writing and listing 200,000
// entries takes seconds.
const fs::path& manyFiles(std::size_t count) {
  // Declared before the map and kept for the life of the program, so the archives outlast the
  // single test that first asked for them.
  static TemporaryFolder folder;
  static std::map<std::size_t, fs::path> archives;
  // Inserts an empty path when the count is new; added is then true and the archive is written
  // once.
  auto [place, added] = archives.try_emplace(count);
  if (added) {
    place->second = folder / ("many-" + std::to_string(count) + ".zip");
    testing::writeZipOfManyFiles(place->second, count);
  }
  // The reference stays valid after later calls, because inserting into a std::map doesn't move
  // its existing elements.
  return place->second;
}

TEST(ValidateZipCountTest, AtMost199999Entries) {
  EXPECT_EQ(validated(manyFiles(kMostEntries)), passes(kMostEntries));
}

TEST(ValidateZipCountTest, From200000EntriesRefused) {
  // One entry over the limit gives the same message as a bad name, although each name may be fine
  // by itself.
  EXPECT_EQ(validated(manyFiles(kMostEntries + 1)), fails(kUnsafePath));
}

}  // namespace
}  // namespace brisvale
