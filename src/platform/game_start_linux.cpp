#include "platform/game_start.hpp"

#include <future>
#include <optional>
#include <thread>

#include "platform/process.hpp"

namespace brisvale::platform {

void startApplication(const std::filesystem::path& bundle,
                      const std::vector<std::string>& arguments) {
  std::filesystem::path program = bundle / "Contents" / "MacOS" / bundle.stem();

  // The game stays our child until the launcher quits, and someone has to collect its exit
  // status or it lingers as a zombie: the thread that starts it waits for it. After the
  // launcher has quit, init collects it.
  std::promise<void> started;
  std::future<void> outcome = started.get_future();
  std::thread([program, arguments, started = std::move(started)]() mutable {
    std::optional<ChildProcess> game;
    try {
      // A session of its own: closing the launcher's terminal or ending its process group
      // does not take the game with it.
      game.emplace(program, arguments, SpawnOptions{.ownSession = true});
    } catch (...) {
      started.set_exception(std::current_exception());
      return;
    }
    started.set_value();
    // Leaving the scope waits for the game to end.
  }).detach();

  outcome.get();  // a failed start throws here, on the caller's thread
}

}  // namespace brisvale::platform
