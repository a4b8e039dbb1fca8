#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/game_start.hpp"

extern char** environ;

namespace brisvale::platform {
namespace {

// Closes the attributes on every way out.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (int error = ::posix_spawnattr_init(&attributes_); error != 0) {
      throw std::system_error(error, std::system_category(), "posix_spawnattr_init");
    }
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

}  // namespace

void startApplication(const std::filesystem::path& bundle,
                      const std::vector<std::string>& arguments) {
  std::filesystem::path program = bundle / "Contents" / "MacOS" / bundle.stem();

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  // A session of its own: closing the launcher's terminal or ending its process group does
  // not take the game with it.
  SpawnAttributes attributes;
  if (int error = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID); error != 0) {
    throw std::system_error(error, std::system_category(), "posix_spawnattr_setflags");
  }
  // glibc's posix_spawn waits until the new program has replaced the child and hands back
  // the error of a failed exec, so a missing or unusable program is reported here.
  pid_t pid = 0;
  if (int error =
          ::posix_spawn(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ);
      error != 0) {
    throw std::system_error(error, std::system_category(), program.string());
  }

  // The game is our child until the launcher quits; someone has to collect its exit status
  // or it lingers as a zombie. After the launcher has quit, init collects it.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace brisvale::platform
