#include "package/extract.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "package/tool_runner.hpp"
#include "package/zip_check.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;

// Below this many entries one process is as quick as several.
constexpr std::size_t kFewEntries = 64;
constexpr unsigned kMostProcesses = 8;
// Every process reads the whole central directory, so shares are never made smaller than
// one per process; a share whose names would not fit a command line means one process.
constexpr std::size_t kMostArgumentBytes = std::size_t{512} * 1024;

// unzip reads its member arguments as wildcard patterns and its options anywhere on the
// line; a name is passed to it only when it can mean nothing but itself. A name whose bytes
// were not UTF-8 reached us with U+FFFD in their place and would match nothing.
bool literalMember(const std::string& name) {
  return validEntry(name) && name.front() != '-' &&
         name.find_first_of("*?[]") == std::string::npos &&
         name.find("\xEF\xBF\xBD") == std::string::npos;
}

// How every unzip here extracts. -o: never ask before overwriting; the listing checks
// already refused repeated names. -^ and -V: write each name as the listing showed it. By
// default unzip drops DEL, the byte 0xFF and control characters from a name and cuts a
// ";" followed by digits off its end, so that "a\x7F" and "a;1" would both land on "a" past
// the check for repeated names (control characters are refused before this).
constexpr std::array<std::string_view, 4> kOptions{"-q", "-o", "-^", "-V"};

void extractWhole(const fs::path& archive, const fs::path& content,
                  const platform::ZipTools& tools) {
  std::vector<std::string> arguments(kOptions.begin(), kOptions.end());
  arguments.insert(arguments.end(), {archive.string(), "-d", content.string()});
  run(tools.unzip, arguments);
}

}  // namespace

void extractZip(const fs::path& archive, const fs::path& content, const platform::ZipTools& tools) {
  std::vector<std::string> folders;
  std::vector<std::string> files;
  std::string listing = run(tools.unzip, {"-Z", "-1", archive.string()});
  std::string_view rest = listing;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.empty()) {
      continue;
    }
    std::string name(line);
    if (!literalMember(name)) {
      return extractWhole(archive, content, tools);
    }
    (name.back() == '/' ? folders : files).push_back(std::move(name));
  }

  const unsigned processes =
      std::min(kMostProcesses, std::max(1u, std::thread::hardware_concurrency()));
  if (files.size() < kFewEntries || processes < 2) {
    return extractWhole(archive, content, tools);
  }

  // Shares dealt out in turn, so that large and small files mix; the folder entries go to
  // the first share for their modes.
  std::vector<std::vector<std::string>> shares(processes);
  std::vector<std::size_t> bytes(processes, 0);
  shares[0] = folders;
  for (const std::string& folder : folders) {
    bytes[0] += folder.size() + 1;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    shares[i % processes].push_back(files[i]);
    bytes[i % processes] += files[i].size() + 1;
  }
  if (*std::max_element(bytes.begin(), bytes.end()) > kMostArgumentBytes) {
    return extractWhole(archive, content, tools);
  }

  // Every folder is made first: processes that each found a folder missing would race to
  // make it, and unzip reports the loser's failure as an error.
  for (const std::string& folder : folders) {
    fs::create_directories(content / folder);
  }
  for (const std::string& file : files) {
    fs::create_directories((content / file).parent_path());
  }

  std::exception_ptr failure;
  std::mutex failureMutex;
  std::vector<std::jthread> workers;
  workers.reserve(shares.size());
  for (std::vector<std::string>& share : shares) {
    workers.emplace_back([&, members = std::move(share)] {
      std::vector<std::string> arguments(kOptions.begin(), kOptions.end());
      arguments.push_back(archive.string());
      arguments.insert(arguments.end(), members.begin(), members.end());
      arguments.insert(arguments.end(), {"-d", content.string()});
      try {
        run(tools.unzip, arguments);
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
}

}  // namespace brisvale
