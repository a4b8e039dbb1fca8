#include "archive/extract.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/name_patterns.hpp"
#include "archive/tool_runner.hpp"
#include "base/parallel.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

// Below this many files one process is as quick as several.
constexpr std::size_t kFewFiles = 64;
constexpr unsigned kMostProcesses = 8;
// Selections are made this much finer than one per process, so that dealing them out
// evenly leaves no process with much more than its share.
constexpr std::size_t kSelectionsPerProcess = 8;

// How every unzip here extracts. -o: never ask before overwriting; the listing checks
// already refused repeated names. -^ and -V: write each name as the listing showed it. By
// default unzip drops DEL, the byte 0xFF and control characters from a name and cuts a
// ";" followed by digits off its end, so that "a\x7F" and "a;1" would both land on "a" past
// the check for repeated names (control characters are refused before this).
constexpr std::array<std::string_view, 4> kOptions{"-q", "-o", "-^", "-V"};

void extractWhole(const fs::path& archive, const fs::path& content, const std::stop_token& stop,
                  const platform::ZipTools& tools) {
  std::vector<std::string> arguments(kOptions.begin(), kOptions.end());
  arguments.insert(arguments.end(), {archive.string(), "-d", content.string()});
  run(tools.unzip, arguments, stop);
}

}  // namespace

void extractZip(const fs::path& archive, const fs::path& content,
                const std::vector<std::string>& names, const std::stop_token& stop,
                const platform::ZipTools& tools) {
  std::vector<std::string> folders;
  std::vector<std::string> files;
  for (const std::string& name : names) {
    if (!literalMember(name)) {
      return extractWhole(archive, content, stop, tools);
    }
    (name.back() == '/' ? folders : files).push_back(name);
  }

  const unsigned processes =
      std::min(kMostProcesses, std::max(1u, std::thread::hardware_concurrency()));
  if (files.size() < kFewFiles || processes < 2) {
    return extractWhole(archive, content, stop, tools);
  }
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());

  const std::vector<Selection> made = divideNames(
      std::vector<std::string_view>(files.begin(), files.end()),
      (files.size() + processes * kSelectionsPerProcess - 1) / (processes * kSelectionsPerProcess));
  std::vector<std::vector<std::string>> patterns(processes);
  std::vector<std::vector<std::size_t>> shares = dealSelections(made, processes);
  for (std::size_t process = 0; process < processes; ++process) {
    for (std::size_t selection : shares[process]) {
      patterns[process].push_back(made[selection].pattern(Wildcards::stopAtSlash));
    }
  }

  // Every folder is made first: processes that each found a folder missing would race to
  // make it, and unzip reports the loser's failure as an error. Sorted, each comes after
  // its parent.
  std::set<std::string> needed;
  auto need = [&needed](const std::string& name) {
    for (std::size_t slash = name.rfind('/', name.size() - 2); slash != std::string::npos;
         slash = slash > 0 ? name.rfind('/', slash - 1) : std::string::npos) {
      if (!needed.insert(name.substr(0, slash + 1)).second) {
        return;  // and its parents with it
      }
    }
  };
  for (const std::string& folder : folders) {
    needed.insert(folder);
    need(folder);
  }
  for (const std::string& file : files) {
    need(file);
  }
  for (const std::string& folder : needed) {
    fs::create_directory(content / folder);
  }

  // -W: "*" and "?" stop at a "/", "**" does not.
  auto extract = [&](const std::vector<std::string>& members) {
    std::vector<std::string> arguments(kOptions.begin(), kOptions.end());
    arguments.insert(arguments.end(), {"-W", archive.string()});
    arguments.insert(arguments.end(), members.begin(), members.end());
    arguments.insert(arguments.end(), {"-d", content.string()});
    run(tools.unzip, arguments, stop);
  };
  // Every share's process at once, each on a thread of its own that waits for it.
  std::erase_if(patterns, [](const std::vector<std::string>& members) { return members.empty(); });
  inParallel(patterns.size(), [&](std::size_t share) { extract(patterns[share]); },
             {.threads = patterns.size(), .callerTakesPart = false});

  // The folder entries no selection held, once every file is in place: unzip gives a folder
  // its mode and time when it has written everything else, so a folder without write
  // permission takes it only now.
  std::vector<std::string> left;
  for (const std::string& folder : folders) {
    if (std::none_of(made.begin(), made.end(),
                     [&](const Selection& selection) { return selection.selects(folder); })) {
      left.push_back(folder);
    }
  }
  if (!left.empty()) {
    extract(left);
  }
}

}  // namespace brisvale
