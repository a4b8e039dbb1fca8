// The tools' parent-death guarantee, seen from outside with calls both systems have: a
// launcher killed with SIGKILL in the middle of a tool takes the tool with it, whichever way
// its platform does it (the kernel's parent-death signal, or a watcher process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using platform::ChildProcess;
using testing::TemporaryFolder;

// The read end of a FIFO, opened without waiting for a writer.
class FifoReader {
 public:
  explicit FifoReader(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK)) {}
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  ~FifoReader() { ::close(fd_); }
  int fd() const { return fd_; }

  // Whether every writer has closed its end within `limit`. A process's descriptors close
  // when it ends, before anyone collects its exit status, so this sees the tool's end even
  // where the orphan it became waits as a zombie for a reaper that is slow or absent.
  bool writersGoneWithin(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    char byte = 0;
    do {
      const ssize_t got = ::read(fd_, &byte, 1);
      if (got == 0) {
        return true;
      }
      if (got < 0 && errno != EAGAIN && errno != EINTR) {
        ADD_FAILURE() << "reading the FIFO: " << std::strerror(errno);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

 private:
  int fd_;
};

TEST(ParentDeathTest, AToolEndsWithinSecondsOfItsLauncherKilledBySigkill) {
  TemporaryFolder folder;
  const fs::path fifo = folder / "tool-alive";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const FifoReader alive(fifo);
  ASSERT_GE(alive.fd(), 0) << std::strerror(errno);
  const fs::path pidFile = folder / "tool.pid";

  ChildProcess launcher(PROCESS_OWNER, {"tool", pidFile.string(), fifo.string()});
  const pid_t tool = testing::writtenPid(pidFile);
  ASSERT_GT(tool, 0) << "the tool never started";
  ASSERT_EQ(::kill(tool, 0), 0) << "the tool is not running before its launcher is killed";
  ASSERT_FALSE(alive.writersGoneWithin(std::chrono::milliseconds(0)));

  ASSERT_EQ(::kill(launcher.id(), SIGKILL), 0);
  EXPECT_EQ(launcher.wait(), -1);
  const bool ended = alive.writersGoneWithin(std::chrono::seconds(5));
  EXPECT_TRUE(ended) << "the tool outlived its launcher by five seconds";
  if (!ended) {
    ::kill(tool, SIGKILL);
  }
}

}  // namespace
}  // namespace brisvale
