#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>

#include "support/fake_tools.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using platform::ChildProcess;
using platform::SpawnOptions;
using testing::FakeTool;
using testing::makeFakeTool;
using testing::TemporaryFolder;

// A file for a child's stream, closed when the object goes.
class OutputFile {
 public:
  explicit OutputFile(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(ChildProcessTest, WaitGivesTheExitStatusOrMinusOneForASignal) {
  struct Case {
    FakeTool tool;
    int status;
  };
  TemporaryFolder folder;
  for (const Case& c :
       {Case{FakeTool{}, 0}, Case{FakeTool{.exitStatus = 7}, 7},
        Case{FakeTool{.signal = SIGKILL}, -1}, Case{FakeTool{.signal = SIGTERM}, -1}}) {
    SCOPED_TRACE(c.status);
    fs::path tool = makeFakeTool(folder.path(), "tool", c.tool);
    OutputFile quiet("/dev/null");
    EXPECT_EQ(
        ChildProcess(tool, {}, SpawnOptions{.output = quiet.fd(), .error = quiet.fd()}).wait(),
        c.status);
  }
}

TEST(ChildProcessTest, StreamsGoWhereTheyAreSent) {
  TemporaryFolder folder;
  fs::path tool = makeFakeTool(folder.path(), "tool", FakeTool{.out = "out\n", .err = "err\n"});
  {
    OutputFile out(folder / "out");
    OutputFile err(folder / "err");
    ChildProcess(tool, {}, SpawnOptions{.output = out.fd(), .error = err.fd()}).wait();
  }
  EXPECT_EQ(testing::readFile(folder / "out"), "out\n");
  EXPECT_EQ(testing::readFile(folder / "err"), "err\n");
  {
    OutputFile both(folder / "both");
    ChildProcess(tool, {}, SpawnOptions{.output = both.fd(), .error = both.fd()}).wait();
  }
  EXPECT_EQ(testing::readFile(folder / "both"), "out\nerr\n");
}

TEST(ChildProcessTest, SessionAndSignalsAreTheCallersUnlessAskedOtherwise) {
  TemporaryFolder folder;
  // The child's process and session, then its blocked and ignored signals as masks.
  testing::writeFile(folder / "state",
                     "#!/bin/sh\n"
                     "echo $$ $(cut -d' ' -f6 /proc/$$/stat)\n"
                     "grep -E '^Sig(Blk|Ign):' /proc/$$/status | cut -f2\n");
  fs::permissions(folder / "state", fs::perms::owner_all);
  auto stateOf = [&](const SpawnOptions& options) {
    {
      OutputFile out(folder / "out");
      SpawnOptions withOutput = options;
      withOutput.output = out.fd();
      EXPECT_EQ(ChildProcess(folder / "state", {}, withOutput).wait(), 0);
    }
    return testing::readFile(folder / "out");
  };
  // A signal's bit in the masks /proc shows.
  auto bit = [](int signal) { return 1ull << (signal - 1); };

  sigset_t userSignal;
  sigemptyset(&userSignal);
  sigaddset(&userSignal, SIGUSR1);
  sigset_t saved;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &userSignal, &saved), 0);
  auto savedPipe = std::signal(SIGPIPE, SIG_IGN);

  std::istringstream inherited(stateOf({}));
  std::istringstream reset(stateOf({.ownSession = true, .defaultSignals = true}));

  std::signal(SIGPIPE, savedPipe);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  long pid = 0;
  long session = 0;
  unsigned long long blocked = 0;
  unsigned long long ignored = 0;
  inherited >> pid >> session >> std::hex >> blocked >> ignored;
  EXPECT_EQ(session, ::getsid(0));
  EXPECT_NE(blocked & bit(SIGUSR1), 0u);
  EXPECT_NE(ignored & bit(SIGPIPE), 0u);

  reset >> pid >> session >> std::hex >> blocked >> ignored;
  EXPECT_EQ(session, pid) << "not in a session of its own";
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & bit(SIGPIPE), 0u);
}

}  // namespace
}  // namespace brisvale
