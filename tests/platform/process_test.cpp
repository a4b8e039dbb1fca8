#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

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

// Standard input replaced, until the object goes, by a pipe that holds a typed answer and is
// never closed: what a terminal looks like to a program that reads it.
class WaitingInput {
 public:
  WaitingInput() : saved_(::dup(STDIN_FILENO)) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    EXPECT_EQ(::write(ends[1], "y\n", 2), 2);
    writer_ = ends[1];
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
  }
  WaitingInput(const WaitingInput&) = delete;
  WaitingInput& operator=(const WaitingInput&) = delete;
  ~WaitingInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(writer_);
  }

 private:
  int saved_;
  int writer_ = -1;
};

TEST(RunToolTest, AToolReadingItsInputGetsEndOfFileAtOnce) {
  TemporaryFolder folder;
  testing::writeFile(folder / "asks", "#!/bin/sh\ntimeout 3 cat\necho \"status $?\"\n");
  fs::permissions(folder / "asks", fs::perms::owner_all);
  WaitingInput terminal;
  std::string output;
  EXPECT_EQ(
      platform::runTool(folder / "asks", {}, [&](std::string_view piece) { output += piece; }), 0);
  EXPECT_EQ(output, "status 0\n") << "the tool read the launcher's input";
}

// How many descriptors this process has open.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A stop from another thread ends the run at once as the stop, not as the tool's end, even
// while a process the tool started holds its output open; the tool is reaped and nothing of
// the run stays open. A run stopped before it begins starts nothing.
TEST(RunToolTest, AStopKillsTheToolAndEndsTheRunAtOnce) {
  TemporaryFolder folder;
  // Its own process id, then that of the sleep it leaves holding the pipe.
  testing::writeFile(folder / "slow", "#!/bin/sh\nsleep 30 &\necho $$ $!\nwait\n");
  testing::writeFile(folder / "marks", "#!/bin/sh\ntouch \"$0.ran\"\n");
  for (const char* tool : {"slow", "marks"}) {
    fs::permissions(folder / tool, fs::perms::owner_all);
  }
  auto stoppedRun = [&](const char* tool, std::stop_source& source,
                        const std::function<void(std::string_view)>& consume) {
    try {
      platform::runTool(folder / tool, {}, consume, source.get_token());
    } catch (const std::system_error& error) {
      return error.code();
    }
    return std::error_code();
  };
  const std::size_t descriptors = openDescriptors();

  std::stop_source source;
  std::promise<std::string> ids;
  std::string output;
  auto run = std::async(std::launch::async, [&] {
    return stoppedRun("slow", source, [&](std::string_view piece) {
      output += piece;
      if (output.ends_with('\n')) {
        ids.set_value(output);
      }
    });
  });
  std::future<std::string> started = ids.get_future();
  ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  pid_t tool = 0;
  pid_t sleeper = 0;
  std::istringstream(started.get()) >> tool >> sleeper;
  source.request_stop();
  const bool ended = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::kill(sleeper, SIGKILL);
  ASSERT_TRUE(ended) << "the run outlasted the stop";
  EXPECT_EQ(run.get(), std::errc::operation_canceled);
  errno = 0;
  EXPECT_EQ(::waitpid(tool, nullptr, WNOHANG), -1) << "the tool was not reaped";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(openDescriptors(), descriptors);

  EXPECT_EQ(stoppedRun("marks", source, [](std::string_view) {}), std::errc::operation_canceled);
  EXPECT_FALSE(fs::exists(folder / "marks.ran"));
}

// The wait status of a child of this process once it has ended, waiting at most `limit`.
std::optional<int> endedWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// A launcher killed in the middle of an install takes its tools with it, so that none goes on
// writing into a stage nobody owns; the game it started is detached and plays on.
TEST(ChildProcessTest, ToolsDieWithTheLauncherTheGameOutlivesIt) {
  // Orphans become this process's children, so that their end can be waited for here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TemporaryFolder folder;
  fs::path game = folder / "NewGame.app";
  fs::create_directories(game / "Contents/MacOS");
  testing::writeFile(game / "Contents/MacOS/NewGame",
                     "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 30\n");
  fs::permissions(game / "Contents/MacOS/NewGame", fs::perms::owner_all);
  struct Case {
    std::string what;
    std::vector<std::string> arguments;  // the pid file follows
    bool survives;
  };
  for (const Case& c :
       {Case{"tool", {"tool"}, false}, Case{"game", {"game", game.string()}, true}}) {
    SCOPED_TRACE(c.what);
    const fs::path pidFile = folder / (c.what + ".pid");
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back(pidFile.string());
    ChildProcess launcher(PROCESS_OWNER, arguments);
    const pid_t child = testing::writtenPid(pidFile);
    ASSERT_EQ(::kill(launcher.id(), SIGKILL), 0);
    EXPECT_EQ(launcher.wait(), -1);
    ASSERT_GT(child, 0) << "the child never started";

    std::optional<int> ended =
        endedWithin(child, std::chrono::milliseconds(c.survives ? 300 : 1000));
    if (c.survives) {
      EXPECT_EQ(ended, std::nullopt) << "the game ended with its launcher";
    } else {
      EXPECT_NE(ended, std::nullopt) << "the tool outlived its launcher by a second";
      EXPECT_TRUE(ended && WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
    }
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace brisvale
