#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "platform/game_start.hpp"

namespace brisvale::platform {

void startApplication(const std::filesystem::path& bundle,
                      const std::vector<std::string>& arguments) {
  std::filesystem::path program = bundle / "Contents" / "MacOS" / bundle.stem();

  // The game stays our child until the launcher quits, and someone has to collect its exit
  // status or it lingers as a zombie: the thread that starts it waits for it. After the
  // launcher has quit, init collects it.
  std::promise<int> started;
  std::future<int> outcome = started.get_future();
  std::thread([program, arguments, started = std::move(started)]() mutable {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    posix_spawnattr_t attributes;
    int error = ::posix_spawnattr_init(&attributes);
    if (error == 0) {
      // A session of its own: closing the launcher's terminal or ending its process group
      // does not take the game with it.
      error = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
      // glibc's posix_spawn returns only once the new program has replaced the child, and
      // hands back the error of a failed exec: a missing or unusable program shows here.
      if (error == 0) {
        error = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
      }
      ::posix_spawnattr_destroy(&attributes);
    }
    started.set_value(error);
    if (error == 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }).detach();

  if (int error = outcome.get(); error != 0) {
    throw std::system_error(error, std::system_category(), program.string());
  }
}

}  // namespace brisvale::platform
