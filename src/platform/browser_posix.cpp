#include "platform/browser.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "platform/process.hpp"

namespace brisvale::platform {

bool openInBrowser(const std::string& url, std::chrono::milliseconds settle) {
  try {
    const BrowserCommand command = browserCommand(url);
    if (command.program.empty()) {
      return false;
    }
    // The opener's complaints (xdg-open's "no method available") are not the player's to
    // read on the terminal: the launcher says so in its own words.
    const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (quiet < 0) {
      return false;
    }
    std::unique_ptr<ChildProcess> opener;
    try {
      opener = std::make_unique<ChildProcess>(command.program, command.arguments,
                                              SpawnOptions{.input = quiet,
                                                           .output = quiet,
                                                           .error = quiet,
                                                           .ownSession = true,
                                                           .defaultSignals = true});
    } catch (...) {
      ::close(quiet);
      return false;  // missing, or not a program
    }
    ::close(quiet);
    // A thread of its own collects the opener's status however long it runs, so that it is
    // never left a zombie; the caller stops waiting after `settle`.
    std::promise<bool> ended;
    std::future<bool> outcome = ended.get_future();
    std::thread([opener = std::move(opener), ended = std::move(ended)]() mutable {
      try {
        ended.set_value(opener->wait() == 0);
      } catch (...) {
        ended.set_value(false);
      }
    }).detach();
    if (outcome.wait_for(settle) == std::future_status::timeout) {
      return true;
    }
    return outcome.get();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace brisvale::platform
