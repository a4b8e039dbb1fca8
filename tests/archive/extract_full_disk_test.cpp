// Unpacking onto a full disk, made by mounting a small tmpfs: Linux's alone (mount(2) with
// its flags and umount2 are Linux calls; macOS is left without this case).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "archive/extract.hpp"
#include "archive/zip_check.hpp"
#include "manifest/update_failure.hpp"
#include "support/archives.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// A tmpfs of 256 KiB mounted on a fresh folder until the object goes.
class SmallDisk {
 public:
  SmallDisk() {
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
      failure_ = std::strerror(errno);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (failure_.empty()) {
      ::umount2(folder_.path().c_str(), MNT_DETACH);
    }
  }
  // Empty once mounted, else why it is not.
  const std::string& failure() const { return failure_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return folder_ / relative;
  }

 private:
  TemporaryFolder folder_;
  std::string failure_;
};

// A pseudo-terminal as this process's standard input until the object goes: a reader of it
// waits until someone types, as on a launcher started from a shell.
class TerminalInput {
 public:
  TerminalInput() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      return;
    }
    int terminal = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
      return;
    }
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(terminal, STDIN_FILENO);
    ::close(terminal);
  }
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;
  ~TerminalInput() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    }
    if (master_ >= 0) {
      ::close(master_);
    }
  }
  bool ready() const { return saved_ >= 0; }
  // Types `text` as a user would.
  void type(const std::string& text) const {
    [[maybe_unused]] ssize_t written = ::write(master_, text.data(), text.size());
  }

 private:
  int master_ = -1;
  int saved_ = -1;
};

// Unpacking onto a full disk ends with unzip's own account of it, even with a terminal on the
// launcher's standard input where unzip would otherwise ask whether to go on and wait.
TEST(ExtractTest, AFullDiskEndsWithUnzipsWordsNeverWithAQuestion) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  }
  SmallDisk disk;
  if (!disk.failure().empty()) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << disk.failure();
  }
  TemporaryFolder folder;
  std::vector<testing::ZipEntry> entries;
  entries.reserve(100);
  for (int i = 0; i < 100; ++i) {  // enough for several processes at once
    entries.push_back(testing::zipFile("NewGame.app/Contents/Resources/asset-" + std::to_string(i),
                                       std::string(std::size_t{64} * 1024, 'x')));
  }
  testing::writeZip(folder / "client.zip", entries);
  fs::create_directory(disk / "content");

  TerminalInput terminal;
  ASSERT_TRUE(terminal.ready()) << "no pseudo-terminal";
  auto outcome = std::async(std::launch::async, [&]() -> std::string {
    try {
      extractZip(folder / "client.zip", disk / "content", validateZip(folder / "client.zip"));
      return "extracted";
    } catch (const UpdateFailure& failure) {
      return failure.message();
    }
  });
  if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "unzip waits for an answer on the terminal";
    for (int i = 0; i < 64; ++i) {
      terminal.type("n\n");
    }
  }
  EXPECT_THAT(outcome.get(),
              ::testing::AllOf(::testing::StartsWith(failureMessage(FailureKind::checkFailed)),
                               ::testing::HasSubstr("write error (disk full?)")));
}

}  // namespace
}  // namespace brisvale
