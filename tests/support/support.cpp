#include "support/support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

// POSIX leaves declaring it to the program; only some C libraries' <unistd.h> do.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace brisvale {
void PrintTo(const Release& release, std::ostream* out) {
  *out << toJson(release).dump();
}
}  // namespace brisvale

namespace brisvale::testing {

namespace fs = std::filesystem;

const KeyPair& releaseKeys() {
  static const KeyPair keys = generateKeyPair();
  return keys;
}

const KeyPair& codeKeys() {
  static const KeyPair keys = generateKeyPair();
  return keys;
}

const KeyPair& otherKeys() {
  static const KeyPair keys = generateKeyPair();
  return keys;
}

Publisher testPublisher() {
  return Publisher{kTestHost, releaseKeys().publicKeyPem, std::string("https://") + kTestHost,
                   codeKeys().publicKeyPem};
}

std::string expiryIn(std::chrono::seconds offset) {
  using namespace std::chrono;
  auto when = floor<milliseconds>(system_clock::now() + offset);
  auto day = floor<days>(when);
  year_month_day date(day);
  hh_mm_ss time(when - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lld.%03lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  return text;
}

Release sampleRelease(std::int64_t build) {
  return Release{
      .schema = 1,
      .platform = "macos-arm64",
      .build = build,
      .version = "0." + std::to_string(build),
      .available = true,
      .expires_at = expiryIn(std::chrono::hours(24)),
      .notes = "城市环境第 " + std::to_string(build) + " 版",
      .url = std::string("https://") + kTestHost + "/releases/packages/build-" +
             std::to_string(build) + ".zip",
      .sha256 = std::string(64, 'a'),
      .bytes = 1024,
      .unpacked_bytes = 4096,
      .entry = "NewGame.app",
  };
}

std::string payloadOf(const Release& release) {
  return toJson(release).dump();
}

std::string signedManifest(const Release& release, const KeyPair& keys) {
  return signedPayload(payloadOf(release), keys);
}

std::string signedPayload(std::string_view payload, const KeyPair& keys) {
  return signedDocument(payload, keys.privateKeyPem);
}

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (fs::temp_directory_path() / "brisvale-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::system_category(), "mkdtemp");
  }
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

ProgramResult runProgram(const fs::path& program, const std::vector<std::string>& arguments) {
  TemporaryFolder capture;
  const fs::path outPath = capture / "out";
  const fs::path errPath = capture / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (auto& argument : argv) {
    pointers.push_back(argument.data());
  }
  pointers.push_back(nullptr);
  pid_t pid = 0;
  int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::system_error(error, std::system_category(), "posix_spawn " + program.string());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::system_category(), "waitpid");
    }
  }
  return ProgramResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(outPath),
                       readFile(errPath)};
}

std::string lastLine(std::string_view text) {
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  auto cut = text.rfind('\n');
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

}  // namespace brisvale::testing
