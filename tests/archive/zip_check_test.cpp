#include "archive/zip_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "archive/extract.hpp"
#include "archive/tool_runner.hpp"
#include "manifest/release.hpp"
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
  std::optional<std::size_t> entries;
  std::string message;

  bool operator==(const Outcome&) const = default;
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

Outcome validated(const fs::path& archive,
                  const platform::ZipTools& tools = platform::systemZipTools()) {
  try {
    return passes(validateZip(archive, tools).size());
  } catch (const UpdateFailure& failure) {
    return fails(failure.message());
  }
}

TEST(ValidEntryTest, AcceptsAndRejects) {
  struct Case {
    std::string name;
    bool valid;
  };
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
    EXPECT_EQ(validEntry(c.name), c.valid) << ::testing::PrintToString(c.name);
  }
}

TEST(ValidateZipTest, RealArchives) {
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    Outcome outcome;
  };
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
  icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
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
  std::size_t directory = bytes.find("PK\x01\x02");
  ASSERT_NE(directory, std::string::npos);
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
    EXPECT_THAT(outcome.message, ::testing::StartsWith(kCheckFailed + c.start));
  }
}

// A link entry as a packer on `system` might record it: the link type in the high 16 bits
// of its external attributes, or, with `asiMode`, no attributes there and the mode in an ASi
// Unix extra field (of `tail` more bytes).
ZipEntry linkFrom(std::uint8_t system, std::optional<mode_t> asiMode = std::nullopt,
                  const std::string& tail = {}) {
  ZipEntry entry = zipSymlink("NewGame.app/link", "real");
  entry.system = system;
  if (asiMode) {
    entry.attributes = 0x20;  // the MS-DOS archive bit alone
    entry.extraFields.push_back(testing::asiUnixField(*asiMode, tail));
  }
  return entry;
}

// What the real unzip made of the entry "NewGame.app/link" of an archive that passed.
bool unpacksAsLink(const fs::path& archive) {
  TemporaryFolder content;
  extractZip(archive, content.path(), validateZip(archive));
  return fs::is_symlink(content / "NewGame.app/link");
}

// unzip makes a symbolic link of an entry from VMS, Unix, Atari ST, BeOS or AtheOS whose
// attributes say so, and takes other systems' attributes for MS-DOS ones; the long listing
// shows the link type only for Unix-like systems, and for some that unzip never makes a
// link of. Every entry that unzip would make a link of is refused; an entry that passes
// comes out a plain file.
TEST(ValidateZipTest, ALinkIsRefusedWhateverSystemRecordedIt) {
  const std::set<int> plainOnExtraction{0, 4, 6, 11, 13, 14, 15, 18};  // MS-DOS-like, Theos
  TemporaryFolder folder;
  for (int system = 0; system <= 30; ++system) {
    SCOPED_TRACE("system " + std::to_string(system));
    writeZip(folder / "package.zip",
             {zipFile("NewGame.app/real"), linkFrom(static_cast<std::uint8_t>(system))});
    bool plain = plainOnExtraction.contains(system);
    EXPECT_EQ(validated(folder / "package.zip"), plain ? passes(2) : fails(kSymbolicLink));
    if (plain) {
      EXPECT_FALSE(unpacksAsLink(folder / "package.zip"));
    }
  }
}

TEST(ValidateZipTest, ALinkModeInAnAsiUnixFieldIsRefused) {
  struct Case {
    std::string what;
    ZipEntry entry;
    Outcome outcome;
  };
  const mode_t link = S_IFLNK | 0777;
  const std::vector<Case> cases{
      {"Unix", linkFrom(3, link), fails(kSymbolicLink)},
      {"VMS", linkFrom(2, link), fails(kSymbolicLink)},
      {"Atari ST", linkFrom(5, link), fails(kSymbolicLink)},
      {"BeOS", linkFrom(16, link), fails(kSymbolicLink)},
      {"AtheOS", linkFrom(30, link), fails(kSymbolicLink)},
      {"a field longer than zipinfo dumps whole", linkFrom(3, link, std::string(60, 'x')),
       fails(kSymbolicLink)},
      {"MS-DOS, which unzip reads no mode of", linkFrom(0, link), passes(2)},
      {"a plain file's mode", linkFrom(3, S_IFREG | 0644), passes(2)},
      {"a VMS file without a field",
       [] {
         ZipEntry entry = zipFile("NewGame.app/link", "real");
         entry.system = 2;
         return entry;
       }(),
       passes(2)},
  };
  TemporaryFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeZip(folder / "package.zip", {zipFile("NewGame.app/real"), c.entry});
    EXPECT_EQ(validated(folder / "package.zip"), c.outcome);
    if (c.outcome.entries) {
      EXPECT_FALSE(unpacksAsLink(folder / "package.zip"));
    }
  }
}

// The listings show a control character as "^" and a letter and unzip drops it when it
// writes the name, so such a name would land on another's file.
TEST(ValidateZipTest, ANameHoldingAControlCharacterIsRefused) {
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    Outcome outcome;
  };
  ZipEntry renamed = zipFile("NewGame.app/plain");
  renamed.extraFields.push_back(
      testing::unicodePathField("NewGame.app/plain", "NewGame.app/pl\x01ain"));
  const std::vector<Case> cases{
      {"\\x01 beside the name without it",
       {zipFile("NewGame.app/NewGame"), zipFile("NewGame.app/New\x01Game")},
       fails(kUnsafePath)},
      {"\\x09", {zipFile("NewGame.app/Tab\x09Game")}, fails(kUnsafePath)},
      {"\\x1f", {zipFile("NewGame.app/Us\x1fGame")}, fails(kUnsafePath)},
      {"in a folder's name", {zipFolder("a\x01/"), zipFile("a\x01/b")}, fails(kUnsafePath)},
      {"in the Unicode name unzip uses", {zipFile("NewGame.app/x"), renamed}, fails(kUnsafePath)},
      {"a caret itself", {zipFile("NewGame.app/New^AGame"), zipFile("^")}, passes(2)},
      // Shown as it is and written as it is: "\x7F" is no control character here.
      {"\\x7f", {zipFile("NewGame.app/NewGame"), zipFile("NewGame.app/New\x7fGame")}, passes(2)},
  };
  TemporaryFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeZip(folder / "package.zip", c.entries);
    EXPECT_EQ(validated(folder / "package.zip"), c.outcome);
  }
}

TEST(ValidateZipTest, TheLongListingShowsEveryTypeOnlyForFilesAndFoldersOfUnixLikeSystems) {
  struct Case {
    std::string line;
    bool shown;
  };
  const std::vector<Case> cases{
      {"Archive:  /tmp/a.zip", true},
      {"Zip file size: 4000 bytes, number of entries: 2", true},
      {"-rw-r--r--  3.0 unx        1 tx stor 24-Jan-01 00:00 a/b", true},
      {"drwxr-xr-x  3.0 unx        0 bx stor 24-Jan-01 00:00 a/", true},
      {"-rw-a--     2.0 fat        6 b- stor 80-Jan-01 00:00 a", true},
      {"2 files, 1 bytes uncompressed, 1 bytes compressed:  0.0%", true},
      {"?---------  2.0 unx        6 bx stor 80-Jan-01 00:00 link", false},
      {"RWED,RWED,RWED,RWED  2.0 vms  6 b- stor 80-Jan-01 00:00 link", false},
      {",,          2.0 vms        6 bx stor 80-Jan-01 00:00 link", false},
      {"prw-r--r--  3.0 unx        0 bx stor 24-Jan-01 00:00 fifo", false},
      {"warning [/tmp/a.zip]:  8 extra bytes at beginning or within zipfile", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(everyTypeShown(c.line + "\n"), c.shown) << c.line;
  }
}

// Verbose listings as zipinfo prints them: only ever a link's attributes or ASi mode refuses.
TEST(ValidateZipTest, TheVerboseListingRefusesLinkAttributesAndLinkModes) {
  struct Case {
    std::string what;
    std::string text;
    bool refused;
  };
  const std::string entry =
      "Central directory entry #1:\n---------------------------\n\n  link\n\n"
      "  file system or operating system of origin:      VMS\n";
  const std::vector<Case> cases{
      {"Unix link", entry + "  Unix file attributes (120777 octal):            lrwxrwxrwx\n", true},
      {"VMS link", entry + "  VMS file attributes (120777 octal):             (RWED,RWED,RWED)\n",
       true},
      {"Amiga link", entry + "  Amiga file attributes (120777 octal):           ?hsparwed\n", true},
      {"Unix file", entry + "  Unix file attributes (100644 octal):            -rw-r--r--\n",
       false},
      {"no type", entry + "  Unix file attributes (000000 octal):            ?---------\n", false},
      {"MS-DOS attributes",
       entry + "  non-MSDOS external file attributes:             A1FF00 hex\n", false},
      {"ASi link",
       entry + "  The central-directory extra field contains:\n"
               "  - A subfield with ID 0x756e (ASi Unix) and 14 data bytes:\n"
               "    cd 29 12 f1 ff a1 00 00 00 00 00 00 00 00.\n",
       true},
      {"long ASi link",
       entry + "  - A subfield with ID 0x756e (ASi Unix) and 74 data bytes.  The first\n"
               "    20 are:   69 11 d0 20 ff a1 00 00 00 00 00 00 00 00 78 78 78 78 78 78.\n",
       true},
      {"ASi file",
       entry + "  - A subfield with ID 0x756e (ASi Unix) and 14 data bytes:\n"
               "    cd 29 12 f1 a4 81 00 00 00 00 00 00 00 00.\n",
       false},
      {"ASi too short for a mode",
       entry + "  - A subfield with ID 0x756e (ASi Unix) and 5 data bytes:\n"
               "    cd 29 12 f1 ff.\n",
       false},
      {"ASi with no bytes",
       entry + "  - A subfield with ID 0x756e (ASi Unix) and 0 data bytes.\n"
               "  ff a1 ff a1 ff a1\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refused) {
      try {
        refuseVerboseLinks(c.text);
        ADD_FAILURE() << "passed";
      } catch (const UpdateFailure& failure) {
        EXPECT_EQ(failure.message(), kSymbolicLink);
      }
    } else {
      EXPECT_NO_THROW(refuseVerboseLinks(c.text));
    }
  }
}

class ValidateZipListingTest : public ::testing::Test {
 protected:
  // Stand-ins for the two listing tools; the archive itself is never read by them.
  platform::ZipTools tools(const FakeTool& unzip, const FakeTool& zipinfo) {
    return platform::ZipTools{makeFakeTool(folder.path(), "unzip", unzip),
                              makeFakeTool(folder.path(), "zipinfo", zipinfo)};
  }
  fs::path archive() const { return folder / "package.zip"; }

  static constexpr char kLongListing[] =
      "Archive:  package.zip\n"
      "Zip file size: 400 bytes, number of entries: 2\n"
      "drwxr-xr-x  3.0 unx        0 bx stor 24-Jan-01 00:00 a/\n"
      "-rw-r--r--  3.0 unx        1 tx stor 24-Jan-01 00:00 a/b\n"
      "2 files, 1 bytes uncompressed, 1 bytes compressed:  0.0%\n";

  TemporaryFolder folder;
};

TEST_F(ValidateZipListingTest, EveryNonEmptyLineOfBothStreamsIsAName) {
  struct Case {
    std::string what;
    FakeTool unzip;
    Outcome outcome;
  };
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
    EXPECT_EQ(validated(archive(), tools(c.unzip, FakeTool{.out = kLongListing})), c.outcome);
  }
}

TEST_F(ValidateZipListingTest, AnyLongListingLineStartingWithLIsASymbolicLink) {
  const FakeTool names{.out = "a/\na/b\n"};
  struct Case {
    std::string listing;
    Outcome outcome;
  };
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
  EXPECT_EQ(validated(archive(), tools(FakeTool{.exitStatus = 1, .echoArguments = true}, {})),
            fails(kCheckFailed + ("[-Z][-1][" + path + "]")));
  EXPECT_EQ(validated(archive(), tools(FakeTool{.out = "a\n"},
                                       FakeTool{.exitStatus = 3, .echoArguments = true})),
            fails(kCheckFailed + ("[-l][" + path + "]")));
  // The long listing's failure counts only for an archive whose names passed.
  EXPECT_EQ(validated(archive(), tools(FakeTool{.out = "a\nA\n"}, FakeTool{.exitStatus = 1})),
            fails(kUnsafePath));
  try {
    validateZip(archive(), platform::ZipTools{folder / "no-unzip", folder / "no-zipinfo"});
    ADD_FAILURE() << "validated";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

// The two listings are read at once, but whichever tool ends first, the failure reported is
// the first in the order of the checks: the names, then the long listing.
TEST_F(ValidateZipListingTest, FailuresComeInTheOrderOfTheChecksWhicheverToolEndsFirst) {
  const FakeTool shown{.out = kLongListing};
  const FakeTool link{.out = "lrwxrwxrwx  3.0 unx 1 bx stor 24-Jan-01 00:00 a/c\n"};
  const FakeTool broken{.out = "zipinfo broke\n", .exitStatus = 1};
  struct Case {
    std::string what;
    FakeTool unzip;
    FakeTool zipinfo;
    Outcome outcome;
  };
  const std::vector<Case> cases{
      {"names refused late, long listing failed early", FakeTool{.out = "a\nA\n", .delay = 0.3},
       broken, fails(kUnsafePath)},
      {"name listing failed late, a link listed early",
       FakeTool{.out = "unzip broke\n", .exitStatus = 9, .delay = 0.3}, link,
       fails(std::string(kCheckFailed) + "unzip broke\n")},
      {"names passed late, long listing failed early", FakeTool{.out = "a\n", .delay = 0.3}, broken,
       fails(std::string(kCheckFailed) + "zipinfo broke\n")},
      {"names refused early, a link listed late", FakeTool{.out = "a\nA\n"},
       FakeTool{.out = link.out, .delay = 0.3}, fails(kUnsafePath)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validated(archive(), tools(c.unzip, c.zipinfo)), c.outcome);
  }
  // What passes comes back as the listing printed it, in its order.
  EXPECT_EQ(validateZip(archive(), tools(FakeTool{.out = "b/\nb/c\n\na\n"}, shown)),
            (std::vector<std::string>{"b/", "b/c", "a"}));
}

// An archive of many entries has its long listing read in shares by several zipinfo
// processes. Its tools are the real ones, zipinfo behind a script that logs how it was run
// ("share", or its first argument: "-l" for the whole listing, "-v" for the verbose one)
// and may pass a share's output through `shareFilter`, a shell command standing for a
// zipinfo that lists wrongly.
class ValidateZipSharesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::thread::hardware_concurrency() < 2) {
      GTEST_SKIP() << "one core: the long listing is never read in shares";
    }
  }

  platform::ZipTools tools(const std::string& shareFilter = {}) {
    const fs::path script = folder / "zipinfo";
    const std::string zipinfo = platform::systemZipTools().zipinfo.string();
    const std::string log = (folder / "zipinfo.log").string();
    std::string text =
        "#!/bin/sh\nif [ \"$2\" = -t ]; then echo share; else echo \"$1\"; fi >> '" + log + "'\n";
    if (shareFilter.empty()) {
      text += "exec '" + zipinfo + "' \"$@\"\n";
    } else {
      text += "[ \"$2\" = -t ] || exec '" + zipinfo + "' \"$@\"\n'" + zipinfo + "' \"$@\" | " +
              shareFilter + "\n";
    }
    testing::writeFile(script, text);
    fs::permissions(script, fs::perms::owner_all);
    fs::remove(log);
    return platform::ZipTools{platform::systemZipTools().unzip, script};
  }

  // How zipinfo was run since `tools`, in order but for the shares, which come first.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    if (fs::exists(folder / "zipinfo.log")) {
      std::istringstream log(testing::readFile(folder / "zipinfo.log"));
      for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
      }
    }
    std::stable_partition(lines.begin(), lines.end(),
                          [](const std::string& run) { return run == "share"; });
    return lines;
  }

  // 4,000 files in 40 folders of "NewGame.app/Contents/Resources/", with `extra` in the
  // middle of the archive.
  fs::path archiveWith(const std::vector<ZipEntry>& extra) {
    std::vector<ZipEntry> entries{zipFolder("NewGame.app/"), zipFolder("NewGame.app/Contents/"),
                                  zipFolder("NewGame.app/Contents/Resources/")};
    char name[64];
    for (std::size_t i = 0; i < 4000; ++i) {
      if (i == 2000) {
        entries.insert(entries.end(), extra.begin(), extra.end());
      }
      if (i < 40) {
        std::snprintf(name, sizeof name, "NewGame.app/Contents/Resources/d%zu/", i);
        entries.push_back(zipFolder(name));
      }
      std::snprintf(name, sizeof name, "NewGame.app/Contents/Resources/d%zu/f%05zu", i % 40, i);
      entries.push_back(zipFile(name));
    }
    writeZip(folder / "package.zip", entries);
    return folder / "package.zip";
  }

  TemporaryFolder folder;
};

TEST_F(ValidateZipSharesTest, ALinkAmongManyEntriesIsFoundByTheSharedListing) {
  const std::vector<std::string> shared{"share", "share"};
  struct Case {
    std::string what;
    std::vector<ZipEntry> extra;
    Outcome outcome;
    bool listed = true;  // whether zipinfo ran, in shares only
  };
  const std::vector<Case> cases{
      {"no link", {zipFile("NewGame.app/Contents/Resources/d17/readme")}, passes(4044)},
      {"in the middle of a share",
       {zipSymlink("NewGame.app/Contents/Resources/d17/link", "f00017")},
       fails(kSymbolicLink)},
      {"sorting first", {zipSymlink("NewGame.app/0link", "Contents")}, fails(kSymbolicLink)},
      {"sorting last", {zipSymlink("NewGame.app/zlink", "Contents")}, fails(kSymbolicLink)},
      // Alone in its selection, named by the pattern that is the name itself.
      {"of the name that begins every other's",
       {zipSymlink("NewGame.app/Contents/Resources", "..")},
       fails(kSymbolicLink)},
      // The names are checked first, and no zipinfo runs for names refused.
      {"beside names equal but for case",
       {zipSymlink("NewGame.app/link", "Contents"), zipFile("NewGame.app/contents/")},
       fails(kUnsafePath),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ZipTools logged = tools();
    EXPECT_EQ(validated(archiveWith(c.extra), logged), c.outcome);
    std::vector<std::string> ran = runs();
    if (c.listed) {
      EXPECT_GE(ran.size(), 2u);
      EXPECT_THAT(ran, ::testing::Each(std::string("share")));
    } else {
      EXPECT_THAT(ran, ::testing::IsEmpty());
    }
  }
}

// Names that no pattern stands for, and names too varied to be held by a few patterns, are
// listed by one zipinfo, which still finds the link.
TEST_F(ValidateZipSharesTest, NamesNoFewPatternsCanHoldAreListedWhole) {
  std::vector<ZipEntry> varied;
  for (char32_t c = U'一'; c < U'一' + 600; ++c) {
    icu::UnicodeString character(static_cast<UChar32>(c));
    std::string name;
    character.toUTF8String(name);
    varied.push_back(zipFile("NewGame.app/" + name));
  }
  struct Case {
    std::string what;
    std::vector<ZipEntry> extra;
  };
  const std::vector<Case> cases{
      {"a bracket", {zipFile("NewGame.app/[1]")}},
      {"names alike but after a bracket",
       {zipFile("NewGame.app/Contents/Resources/d17/[1]a"),
        zipFile("NewGame.app/Contents/Resources/d17/[1]b")}},
      {"a star", {zipFile("NewGame.app/Contents/Resources/d17/*")}},
      {"a question mark", {zipFile("NewGame.app/Contents/Resources/d1?")}},
      {"a leading hyphen", {zipFile("-l")}},
      {"bytes that are not UTF-8", {zipFile("NewGame.app/Contents/Resources/d17/\xFF")}},
      {"600 characters beginning as many names", varied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ZipEntry> extra = c.extra;
    extra.push_back(zipSymlink("NewGame.app/Contents/Resources/d17/link", "f00017"));
    platform::ZipTools logged = tools();
    EXPECT_EQ(validated(archiveWith(extra), logged), fails(kSymbolicLink));
    EXPECT_EQ(runs(), std::vector<std::string>{"-l"});
  }
}

// Shares whose output does not prove that they listed every entry once, however little is
// missing, are set aside for one zipinfo listing the whole archive: never is the archive
// passed on their word, and an archive that passes has been listed whole.
TEST_F(ValidateZipSharesTest, SharesNotProvenWholeLeadToTheWholeListing) {
  struct Case {
    std::string what;
    std::string filter;
  };
  const std::vector<Case> hidingTheLink{
      {"the link's line dropped", "grep -v '^l'"},
      {"and one entry fewer counted",
       "awk '/^l/ { dropped++; next } /^[0-9]+ files?,/ { sub(/^[0-9]+/, $1 - dropped) } 1'"},
      {"another entry's line in its place, the counts agreeing",
       "awk '/^l/ { print previous; next } { previous = $0; print }'"},
      {"nothing at all", "cat > /dev/null"},
  };
  const fs::path withLink =
      archiveWith({zipSymlink("NewGame.app/Contents/Resources/d17/link", "f00017")});
  for (const Case& c : hidingTheLink) {
    SCOPED_TRACE(c.what);
    platform::ZipTools logged = tools(c.filter);
    EXPECT_EQ(validated(withLink, logged), fails(kSymbolicLink));
    EXPECT_THAT(runs(), ::testing::Contains(std::string("-l")));
  }
  const std::vector<Case> unproven{
      {"one entry fewer counted", "awk '/^[0-9]+ files?,/ { sub(/^[0-9]+/, $1 - 1) } 1'"},
      {"no totals line", "grep -v '^[0-9]'"},
      {"a line more", "{ cat; echo 'caution: filename not matched:  x'; }"},
      {"a failing end", "cat; exit 2"},
      {"nothing at all", "cat > /dev/null"},
  };
  const fs::path plain = archiveWith({});
  for (const Case& c : unproven) {
    SCOPED_TRACE(c.what);
    platform::ZipTools logged = tools(c.filter);
    EXPECT_EQ(validated(plain, logged), passes(4043));
    EXPECT_THAT(runs(), ::testing::Contains(std::string("-l")));
  }
}

// Built once per test program and only when asked for: writing and listing 200,000
// entries takes seconds.
const fs::path& manyFiles(std::size_t count) {
  static TemporaryFolder folder;
  static std::map<std::size_t, fs::path> archives;
  auto [place, added] = archives.try_emplace(count);
  if (added) {
    place->second = folder / ("many-" + std::to_string(count) + ".zip");
    testing::writeZipOfManyFiles(place->second, count);
  }
  return place->second;
}

TEST(ValidateZipCountTest, AtMost199999Entries) {
  EXPECT_EQ(validated(manyFiles(kMostEntries)), passes(kMostEntries));
}

TEST(ValidateZipCountTest, From200000EntriesRefused) {
  EXPECT_EQ(validated(manyFiles(kMostEntries + 1)), fails(kUnsafePath));
}

}  // namespace
}  // namespace brisvale
