#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <system_error>

#include "platform/cancellation.hpp"
#include "platform/parent_death.hpp"
#include "platform/pipe.hpp"

// POSIX leaves declaring it to the program; only some C libraries' <unistd.h> do.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace brisvale::platform {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::system_category(), what);
}

// Reads errno before anything can allocate and overwrite it.
[[noreturn]] void failWithErrno(const char* what) {
  int error = errno;
  fail(error, what);
}

void check(int error, const char* what) {
  if (error != 0) {
    fail(error, what);
  }
}

// Closes a descriptor on every way out; closing a pipe end cannot fail in a way that
// matters here.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// Everything the child needs, made before the fork. The caller's process may run other
// threads, which may hold locks of the allocator or anything else when it forks; the child
// therefore makes only async-signal-safe calls between fork and exec, and allocates nothing.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  SpawnOptions options;
  pid_t parent = -1;
  sigset_t mask{};  // what the program starts with blocked
  int report = -1;  // the write end of the pipe that carries a failure's errno back
};

// A failed step of the child: its errno goes to the parent, which throws it.
[[noreturn]] void reportFailure(int report) {
  int error = errno;
  // Four bytes into an empty pipe are written whole or not at all; nothing can be done
  // about the latter here, and the parent then sees the exit status alone.
  [[maybe_unused]] ssize_t written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// Makes `fd` the descriptor `target` of the program. The caller's descriptors are all
// close-on-exec; one that already is `target` loses the flag, as dup2 onto itself would not.
bool become(int fd, int target) {
  if (fd < 0) {
    return true;
  }
  if (fd == target) {
    return ::fcntl(fd, F_SETFD, 0) == 0;
  }
  return ::dup2(fd, target) == target;
}

[[noreturn]] void startInChild(const ChildPlan& plan) {
  // Every signal is blocked from before the fork. A handler of the caller's would run the
  // caller's code in this copy of it (Qt's, for one, writes to a pipe its event loop
  // watches), so caught signals go back to their default before any is let through; ignored
  // ones stay ignored, as exec leaves them.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    bool toDefault = plan.options.defaultSignals && signal == SIGPIPE;
    if (::sigaction(signal, nullptr, &action) == 0 &&
        (toDefault || (action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL))) {
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      ::sigaction(signal, &byDefault, nullptr);
    }
  }
  const SpawnOptions& options = plan.options;
  if (!become(options.input, STDIN_FILENO) || !become(options.output, STDOUT_FILENO) ||
      !become(options.error, STDERR_FILENO)) {
    reportFailure(plan.report);
  }
  if (options.inherited >= 0 && ::fcntl(options.inherited, F_SETFD, 0) != 0) {
    reportFailure(plan.report);
  }
  if (options.ownSession && ::setsid() < 0) {
    reportFailure(plan.report);
  }
  if (options.diesWithCaller && !dieWithParent(plan.parent)) {
    reportFailure(plan.report);
  }
  // The child has one thread, so the process mask is its mask.
  ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
  ::execve(plan.program, plan.argv, environ);
  reportFailure(plan.report);
}

// Blocks every signal on the calling thread until the object goes, so that none is handled
// in a child between its fork and its own signal setup.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    check(::pthread_sigmask(SIG_SETMASK, &all, &saved_), "pthread_sigmask");
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  const sigset_t& saved() const { return saved_; }

 private:
  sigset_t saved_{};
};

// Called after a read that emptied the pipe and the consumer's work on it. Tools such as the
// archive listers flush every line, and a reader blocked on an empty pipe is woken for each
// one: for 200,000 entries that nearly doubled the tools' own time. A short pause lets output
// gather in the pipe, so each wake-up collects many lines; a tool writing faster fills the
// buffer and is read without pause, and an idle tool is waited for in a blocking read,
// never polled. The cost is at most one pause after the tool's last line.
void pauseBetweenReads() {
  timespec pause{0, 1'000'000};  // 1 ms
  ::nanosleep(&pause, nullptr);  // an interruption only shortens the pause
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments, const SpawnOptions& options) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (std::string& argument : argv) {
    pointers.push_back(argument.data());
  }
  pointers.push_back(nullptr);

  // A failure of the child before its program runs comes back as its errno on this pipe;
  // close-on-exec, so a program that started closes it and the read sees end of file.
  int ends[2];
  if (!makePipe(ends)) {
    failWithErrno("pipe");
  }
  Descriptor reportRead(ends[0]);
  Descriptor reportWrite(ends[1]);

  ChildPlan plan;
  plan.program = program.c_str();
  plan.argv = pointers.data();
  plan.options = options;
  plan.parent = ::getpid();
  plan.report = reportWrite.get();
  pid_t pid = 0;
  {
    AllSignalsBlocked blocked;
    if (options.defaultSignals) {
      sigemptyset(&plan.mask);
    } else {
      plan.mask = blocked.saved();
    }
    // fork rather than posix_spawn: only a child of our own can ask to die with its parent
    // before its program runs.
    const ForkGuard noPipeHalfMade;
    pid = ::fork();
    if (pid == 0) {
      startInChild(plan);
    }
  }
  if (pid < 0) {
    failWithErrno("fork");
  }
  reportWrite.reset();

  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(reportRead.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    fail(got == sizeof error ? error : EIO, program.string());
  }
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

int ChildProcess::wait() {
  pid_t pid = pid_;
  pid_ = -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      failWithErrno("waitpid");
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runTool(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
            const std::function<void(std::string_view)>& consume, const std::stop_token& stop) {
  stopIfRequested(stop);
  int ends[2];
  // Close-on-exec from the start, so that a tool started on another thread meanwhile does
  // not inherit the write end and hold this read open past our tool's exit.
  if (!makePipe(ends)) {
    failWithErrno("pipe");
  }
  Descriptor output(ends[0]);
  Descriptor input(ends[1]);
  // A tool that finds a terminal on its standard input may stop and ask there (unzip does on
  // a full disk), and nobody answers.
  Descriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nothing.get() < 0) {
    failWithErrno("/dev/null");
  }
  // Becomes readable when a stop is requested. The tool's end of file does not serve: a
  // process it started may hold the pipe open after the tool itself is killed.
  Descriptor stopRead;
  Descriptor stopWrite;
  if (stop.stop_possible()) {
    if (!makePipe(ends, true)) {
      failWithErrno("pipe");
    }
    stopRead.reset(ends[0]);
    stopWrite.reset(ends[1]);
  }

  // The calling thread may block signals or the process may ignore SIGPIPE; neither is the
  // tool's business, and a tool that cannot be interrupted or sees EPIPE where it expects
  // SIGPIPE behaves unlike its own documentation. This thread waits for the tool below, so
  // the tool dies exactly when the process does.
  ChildProcess child(tool, arguments,
                     SpawnOptions{.input = nothing.get(),
                                  .output = input.get(),
                                  .error = input.get(),
                                  .defaultSignals = true,
                                  .diesWithCaller = true});
  input.reset();  // the tool holds the only write end now: end of file means it is done
  nothing.reset();

  std::array<char, 65536> buffer;
  try {
    // Runs on the thread that requests the stop, or here when it was requested meanwhile.
    // It is gone before the tool is reaped, so the process id it kills is still the tool's.
    const std::stop_callback killOnStop(stop, [pid = child.id(), wake = stopWrite.get()] {
      ::kill(pid, SIGKILL);
      const char one = 1;
      [[maybe_unused]] ssize_t written = ::write(wake, &one, 1);
    });
    for (;;) {
      std::array<pollfd, 2> waits{{{output.get(), POLLIN, 0}, {stopRead.get(), POLLIN, 0}}};
      if (::poll(waits.data(), waits.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        failWithErrno("poll");
      }
      if (waits[1].revents != 0) {
        output.reset();  // whatever still writes to it ends on SIGPIPE
        break;
      }
      ssize_t got = ::read(output.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        int error = errno;
        fail(error, "read from " + tool.string());
      }
      if (got == 0) {
        break;
      }
      consume(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      if (static_cast<std::size_t>(got) < buffer.size()) {
        pauseBetweenReads();
      }
    }
  } catch (...) {
    // Closed before the child is reaped, so a tool still writing ends on SIGPIPE instead
    // of blocking on a full pipe.
    output.reset();
    throw;
  }
  const int status = child.wait();
  stopIfRequested(stop);
  return status;
}

}  // namespace brisvale::platform
