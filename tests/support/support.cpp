#include "support/support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "manifest/internet_date.hpp"
#include "platform/process.hpp"

namespace brisvale {
void PrintTo(const Release& release, std::ostream* out) {
  *out << toJson(release).dump();
}
}  // namespace brisvale

namespace brisvale::testing {

namespace fs = std::filesystem;

namespace {

// A new file for what a child writes to one of its streams, closed when the object goes.
struct CaptureFile {
  explicit CaptureFile(const fs::path& path)
      : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) {
    if (fd < 0) {
      throw std::system_error(errno, std::system_category(), "open " + path.string());
    }
  }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  ~CaptureFile() { ::close(fd); }
  const int fd;
};

}  // namespace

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
  return formatInternetDate(
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now() + offset));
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

ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* saved = std::getenv(name_.c_str())) {
    saved_ = saved;
  }
  value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str());
}

ScopedVariable::~ScopedVariable() {
  saved_ ? ::setenv(name_.c_str(), saved_->c_str(), 1) : ::unsetenv(name_.c_str());
}

std::string randomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return bytes;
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
  const CaptureFile out(outPath);
  const CaptureFile err(errPath);
  platform::ChildProcess child(program, arguments,
                               platform::SpawnOptions{.output = out.fd, .error = err.fd});
  int exitStatus = child.wait();
  return ProgramResult{exitStatus, readFile(outPath), readFile(errPath)};
}

std::string lastLine(std::string_view text) {
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  auto cut = text.rfind('\n');
  return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

pid_t writtenPid(const fs::path& file) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(file)) {
      const std::string text = readFile(file);
      if (text.ends_with('\n')) {
        return static_cast<pid_t>(std::stol(text));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace brisvale::testing
