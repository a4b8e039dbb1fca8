#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <system_error>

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
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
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
  SpawnSetup setup;
  if (options.output >= 0) {
    check(posix_spawn_file_actions_adddup2(setup.actions(), options.output, STDOUT_FILENO),
          "posix_spawn_file_actions_adddup2");
  }
  if (options.error >= 0) {
    check(posix_spawn_file_actions_adddup2(setup.actions(), options.error, STDERR_FILENO),
          "posix_spawn_file_actions_adddup2");
  }
  short flags = 0;
  if (options.ownSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  if (options.defaultSignals) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    check(posix_spawnattr_setsigmask(setup.attributes(), &none), "posix_spawnattr_setsigmask");
    check(posix_spawnattr_setsigdefault(setup.attributes(), &pipeSignal),
          "posix_spawnattr_setsigdefault");
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  check(posix_spawnattr_setflags(setup.attributes(), flags), "posix_spawnattr_setflags");

  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (std::string& argument : argv) {
    pointers.push_back(argument.data());
  }
  pointers.push_back(nullptr);

  // glibc's posix_spawn returns only once the new program has replaced the child, and
  // hands back the errno of a failed exec: a missing or unusable program shows here.
  pid_t pid = 0;
  int spawnError = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(),
                               pointers.data(), environ);
  if (spawnError != 0) {
    fail(spawnError, program.string());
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

bool runTool(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
             const std::function<void(std::string_view)>& consume) {
  int ends[2];
  // Close-on-exec from the start, so that a tool started on another thread meanwhile does
  // not inherit the write end and hold this read open past our tool's exit.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    failWithErrno("pipe");
  }
  Descriptor output(ends[0]);
  Descriptor input(ends[1]);

  // The calling thread may block signals or the process may ignore SIGPIPE; neither is the
  // tool's business, and a tool that cannot be interrupted or sees EPIPE where it expects
  // SIGPIPE behaves unlike its own documentation.
  ChildProcess child(
      tool, arguments,
      SpawnOptions{.output = input.get(), .error = input.get(), .defaultSignals = true});
  input.reset();  // the tool holds the only write end now: end of file means it is done

  std::array<char, 65536> buffer;
  try {
    for (;;) {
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
  return child.wait() == 0;
}

}  // namespace brisvale::platform
