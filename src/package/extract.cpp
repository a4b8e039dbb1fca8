#include "package/extract.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "package/tool_runner.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

// Below this many files one process is as quick as several.
constexpr std::size_t kFewFiles = 64;
constexpr unsigned kMostProcesses = 8;
// Selections are made this much finer than one per process, so that dealing them out
// evenly leaves no process with much more than its share.
constexpr std::size_t kSelectionsPerProcess = 8;

// unzip reads its member arguments as wildcard patterns and its options anywhere on the
// line; a name is used in a pattern only when every character of it means itself. A name
// whose bytes were not UTF-8 reached us with U+FFFD in their place and would match nothing.
// validateZip has judged the names otherwise.
bool literalMember(const std::string& name) {
  return name.front() != '-' && name.find_first_of("*?[]") == std::string::npos &&
         name.find("\xEF\xBF\xBD") == std::string::npos;
}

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

// The bytes of the UTF-8 character that begins at `text[at]`.
std::size_t characterLength(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

bool classCharacter(std::string_view character) {
  if (character.size() != 1) {
    return false;
  }
  char c = character.front();
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// What one pattern of `unzip -W` selects: every name beginning with `prefix` ("P**"), or
// only those whose next character is a letter or digit from `low` to `high` ("P[a-f]**"),
// or `prefix` alone (the pattern "P", a literal name). Under -W, "*" and "?" stop at a "/"
// and "**" does not.
struct Selection {
  std::string prefix;
  char low = 0;
  char high = 0;
  bool exact = false;
  std::size_t files = 0;

  std::string pattern() const {
    if (exact) {
      return prefix;
    }
    if (low == 0) {
      return prefix + "**";
    }
    return prefix + "[" + low + "-" + high + "]**";
  }

  bool selects(std::string_view name) const {
    if (exact || !name.starts_with(prefix)) {
      return exact && name == prefix;
    }
    return low == 0 || (name.size() > prefix.size() && name[prefix.size()] >= low &&
                        name[prefix.size()] <= high);
  }
};

// Divides sorted, distinct file names into selections of at most `limit` files each (but
// for a single name, which is its own selection), every name in exactly one, each one
// pattern for unzip however many files it holds. unzip tests every entry against every
// pattern it is given, so one pattern per file makes unpacking quadratic in the number of
// files: 2,000 names against 100,000 entries took 12 s.
class Selections {
 public:
  explicit Selections(std::size_t limit) : limit_(limit) {}

  // `names[begin, end)` are all names beginning with `prefix`.
  void divide(const std::vector<std::string>& names, std::size_t begin, std::size_t end,
              std::string prefix) {
    // Sorted, they all begin with what the first and the last have in common, cut back to
    // a whole character.
    const std::string& first = names[begin];
    const std::string& last = names[end - 1];
    std::size_t common = static_cast<std::size_t>(
        std::mismatch(first.begin(), first.end(), last.begin(), last.end()).first - first.begin());
    while (common < first.size() && (static_cast<unsigned char>(first[common]) & 0xC0) == 0x80) {
      --common;
    }
    prefix = first.substr(0, std::max(common, prefix.size()));
    if (end - begin <= limit_) {
      made_.push_back({.prefix = prefix, .files = end - begin});
      return;
    }
    if (first == prefix) {
      made_.push_back({.prefix = prefix, .exact = true, .files = 1});
      ++begin;
    }
    // The names beginning with the prefix and one more character, character by character;
    // neighbours that are letters or digits and together within the limit share a pattern.
    Selection run;
    auto closeRun = [&] {
      if (run.low != 0 && run.low == run.high) {
        run.prefix += run.low;
        run.low = run.high = 0;
      }
      if (run.files > 0) {
        made_.push_back(run);
      }
      run = Selection{};
    };
    for (std::size_t at = begin; at < end;) {
      const std::string& name = names[at];
      std::string character = name.substr(prefix.size(), characterLength(name, prefix.size()));
      std::size_t next = at + 1;
      while (next < end && names[next].compare(prefix.size(), character.size(), character) == 0) {
        ++next;
      }
      std::size_t files = next - at;
      if (files > limit_) {
        closeRun();
        divide(names, at, next, prefix + character);
      } else {
        bool joins = run.files > 0 && run.low != 0 && classCharacter(character) &&
                     run.files + files <= limit_;
        if (joins) {
          run.high = character.front();
        } else {
          closeRun();
          run.prefix = prefix;
          if (classCharacter(character)) {
            run.low = run.high = character.front();
          } else {
            run.prefix += character;
          }
        }
        run.files += files;
      }
      at = next;
    }
    closeRun();
  }

  std::vector<Selection>& made() { return made_; }

 private:
  std::size_t limit_;
  std::vector<Selection> made_;
};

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

  Selections selections((files.size() + processes * kSelectionsPerProcess - 1) /
                        (processes * kSelectionsPerProcess));
  selections.divide(files, 0, files.size(), "");
  std::vector<Selection>& made = selections.made();

  // The largest selections first, each to the process with the fewest files so far.
  std::stable_sort(made.begin(), made.end(),
                   [](const Selection& a, const Selection& b) { return a.files > b.files; });
  std::vector<std::vector<std::string>> patterns(processes);
  std::vector<std::size_t> load(processes, 0);
  for (const Selection& selection : made) {
    auto least =
        static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[least] += selection.files;
    patterns[least].push_back(selection.pattern());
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
  std::exception_ptr failure;
  std::mutex failureMutex;
  std::vector<std::jthread> workers;
  for (const std::vector<std::string>& members : patterns) {
    if (members.empty()) {
      continue;
    }
    workers.emplace_back([&] {
      try {
        extract(members);
      } catch (...) {
        std::lock_guard lock(failureMutex);
        if (!failure) {
          failure = std::current_exception();
        }
      }
    });
  }
  workers.clear();
  if (failure) {
    std::rethrow_exception(failure);
  }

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
