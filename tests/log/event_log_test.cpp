#include "log/event_log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/log_file.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TemporaryFolder;

// The lines an EventLog hands its sink, each without its time stamp and program.
struct Recorded {
  std::vector<std::string> lines;
  EventLog log{"brisvale-update", [this](std::string_view line) { lines.emplace_back(line); }};
};

const std::regex kLineStart(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z brisvale-update\[\d+\] )");

std::string eventPart(const std::string& line) {
  std::smatch start;
  EXPECT_TRUE(std::regex_search(line, start, kLineStart)) << line;
  return start.suffix();
}

TEST(EventLogTest, AnEventIsOneLineThatReadsBackFieldByField) {
  struct Case {
    std::vector<LogField> fields;
    std::string written;
  };
  const std::string longText(600, 'x');
  // 255 ASCII bytes, then three-byte characters: a cut at 512 falls inside the 86th.
  const std::string longChinese = std::string(255, 'a') + [] {
    std::string text;
    for (int i = 0; i < 100; ++i) {
      text += "澜";
    }
    return text;
  }();
  const std::vector<Case> cases{
      {{{"build", 42}, {"package", true}, {"version", "1.4.2"}},
       "e build=42 package=yes version=1.4.2"},
      {{{"sentence", "磁盘空间不足，请至少空出 1536 MB。"}},
       R"(e sentence="磁盘空间不足，请至少空出 1536 MB。")"},
      {{{"error", R"(say "no"\ a=b)"}}, R"(e error="say \"no\"\\ a=b")"},
      {{{"error", "two\nlines\r\tand\x01"}}, R"(e error="two\nlines\r\tand\x01")"},
      {{{"notes", ""}}, R"(e notes="")"},
      {{{"error", longText}}, "e error=\"" + std::string(512, 'x') + "…\""},
      {{{"error", longChinese}}, "e error=\"" + longChinese.substr(0, 255 + 3 * 85) + "…\""},
      {{secondsField("seconds", 2.5144)}, "e seconds=2.514"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Recorded recorded;
    // The fields as an initializer list, as callers write them.
    switch (c.fields.size()) {
      case 1:
        recorded.log("e", {c.fields[0]});
        break;
      default:
        recorded.log("e", {c.fields[0], c.fields[1], c.fields[2]});
    }
    ASSERT_EQ(recorded.lines.size(), 1u);
    EXPECT_EQ(eventPart(recorded.lines[0]), c.written);
    EXPECT_EQ(recorded.lines[0].find('\n'), std::string::npos);
  }
}

TEST(EventLogTest, AnEmptyLogRecordsNothingAndAFailingSinkFailsNothing) {
  const EventLog none;
  EXPECT_FALSE(none);
  EXPECT_NO_THROW(none("e", {{"a", 1}}));
  const EventLog throwing("p", [](std::string_view) { throw std::runtime_error("full"); });
  EXPECT_NO_THROW(throwing("e"));
  // The echo of -v still shows what the sink could not take.
  std::vector<std::string> shown;
  throwing.echoedTo([&shown](std::string_view line) { shown.emplace_back(line); })("e");
  EXPECT_EQ(shown.size(), 1u);
}

// Every line of `file` whole: its time stamp, program and event, and its end.
std::vector<std::string> wholeLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream text(fs::exists(file) ? readFile(file) : "");
  for (std::string line; std::getline(text, line);) {
    EXPECT_TRUE(std::regex_search(line, kLineStart)) << line;
    lines.push_back(line);
  }
  EXPECT_TRUE(lines.empty() || readFile(file).ends_with('\n'));
  return lines;
}

// What one run of brisvale-update records: some twenty lines of about 100 bytes.
void oneRun(const EventLog& log, int run) {
  log("run.start", {{"command", "update"}, {"program_version", "0.1.0"}, {"run", run}});
  log("check.start", {{"host", "cdn.brisvale.test"}});
  log("check.manifest.answer", {{"status", 200}});
  log("check.manifest", {{"bytes", 1234}, {"build", run}, {"version", "1.0.0"}});
  log("check.judgement", {{"verdict", "install"}, {"offered_build", run}});
  log("install.start", {{"build", run}, {"package_bytes", 1 << 30}});
  log("fetch.fallback", {{"reason", "chunk index: the server answered 404"}});
  log("fetch.done", {{"way", "whole"}, {"fetched", 1 << 30}});
  for (const char* step : {"fetch", "check-package", "unpack", "check-seal", "flush"}) {
    log("install.step", {{"step", step}, secondsField("seconds", 1.25)});
  }
  log("install.done", {{"build", run}, {"how", "installed"}});
}

TEST(LogFileTest, TenThousandRunsKeepTheLogWithinOneMebibyteAndTheLatestLines) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "state" / "Brisvale" / "launcher.log";
  const EventLog log("brisvale-update", logFileSink(file));
  for (int run = 1; run <= 10'000; ++run) {
    oneRun(log, run);
    if (run % 1000 == 0) {
      const fs::path older = fs::path(file).concat(".1");
      ASSERT_LE(fs::file_size(file), static_cast<std::uintmax_t>(kLogFileLimit));
      ASSERT_LE(fs::file_size(file) + (fs::exists(older) ? fs::file_size(older) : 0), 1u << 20);
    }
  }
  const std::vector<std::string> current = wholeLines(file);
  const std::vector<std::string> older = wholeLines(fs::path(file).concat(".1"));
  EXPECT_THAT(current.back(), ::testing::HasSubstr("install.done build=10000 how=installed"));
  // The older half was set aside whole: it ends where the current file begins.
  EXPECT_GT(older.size(), 1000u);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 2);
}

// Writers at once, each with its own descriptor as separate processes have: no line is
// mixed with another, and across the rotation none is lost (they write less than the file
// and its predecessor hold together) and the bound holds.
TEST(LogFileTest, WritersAtOnceNeitherMixLinesNorPassTheBound) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "launcher.log";
  constexpr int kWriters = 6;
  constexpr int kLines = 600;  // about 0.9 MB in all: one rotation
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&file, writer] {
      const std::string filler(200, static_cast<char>('a' + writer));
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "2027-01-03T06:42:48.123Z brisvale-update[" +
                                 std::to_string(writer) + "] e n=" + std::to_string(i) + " " +
                                 filler + "\n";
        platform::appendLogLine(file, line, kLogFileLimit);
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  const fs::path older = fs::path(file).concat(".1");
  EXPECT_LE(fs::file_size(file), static_cast<std::uintmax_t>(kLogFileLimit));
  EXPECT_LE(fs::file_size(older), static_cast<std::uintmax_t>(kLogFileLimit));
  std::vector<std::string> lines = wholeLines(older);
  const std::vector<std::string> current = wholeLines(file);
  lines.insert(lines.end(), current.begin(), current.end());
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kLines));
  // Each writer's lines in its own order, never one mixed with another's.
  std::vector<int> last(kWriters, -1);
  const std::regex shape(R"(\[(\d)\] e n=(\d+) ([a-z])\3{199}$)");
  for (const std::string& line : lines) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_search(line, parts, shape)) << line;
    const int writer = std::stoi(parts[1]);
    const int n = std::stoi(parts[2]);
    EXPECT_EQ(parts[3].str()[0], 'a' + writer);
    EXPECT_EQ(n, last[static_cast<std::size_t>(writer)] + 1);
    last[static_cast<std::size_t>(writer)] = n;
  }
}

// A log that cannot be written drops the line at once: no exception, no wait, nothing
// else touched.
TEST(LogFileTest, ALogThatCannotBeWrittenDropsTheLine) {
  TemporaryFolder folder;
  const fs::path& base = folder.path();
  testing::writeFile(base / "file", "x");
  fs::create_directories(base / "folder-in-place/launcher.log");
  ASSERT_EQ(::mkfifo((base / "fifo.log").c_str(), 0600), 0);
  testing::writeFile(base / "target", "kept");
  fs::create_symlink(base / "target", base / "link.log");
  struct Case {
    const char* what;
    fs::path file;
  };
  const std::vector<Case> cases{
      {"a file where the folder belongs", base / "file" / "Brisvale" / "launcher.log"},
      {"a folder where the file belongs", base / "folder-in-place/launcher.log"},
      {"a FIFO where the file belongs", base / "fifo.log"},
      {"a symbolic link where the file belongs", base / "link.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(platform::appendLogLine(c.file, "line\n", kLogFileLimit));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
  EXPECT_EQ(readFile(base / "target"), "kept");
  EXPECT_EQ(readFile(base / "file"), "x");
  // A line longer than the bound would break it and is dropped too.
  EXPECT_FALSE(platform::appendLogLine(base / "new.log", std::string(kLogFileLimit + 1, 'x'),
                                       kLogFileLimit));
}

// A writer stopped while it holds the lock (a debugger, SIGSTOP) costs the others a moment
// per line, never a hang.
TEST(LogFileTest, ALockHeldElsewhereDropsTheLineAfterAMoment) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "launcher.log";
  ASSERT_TRUE(platform::appendLogLine(file, "first\n", kLogFileLimit));
  const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::appendLogLine(file, "second\n", kLogFileLimit));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ::close(holder);
  EXPECT_TRUE(platform::appendLogLine(file, "third\n", kLogFileLimit));
  EXPECT_EQ(readFile(file), "first\nthird\n");
}

}  // namespace
}  // namespace brisvale
