#include "base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cancellation.hpp"

namespace brisvale {

void inParallel(std::size_t count, const std::function<void(std::size_t)>& work,
                const Parallel& how) {
  const std::size_t threads =
      how.threads > 0 ? how.threads : std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min(threads, count);
  // Worker w starts with item w, so that every thread has work from its start (each share's
  // tool process runs from the first moment, none waits behind another); the rest go to
  // whichever thread is free first.
  std::atomic<std::size_t> next{workers};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failureMutex;
  auto run = [&](std::size_t first) {
    for (std::size_t i = first; i < count && !failed; i = next++) {
      try {
        stopIfRequested(how.stop);
        work(i);
      } catch (...) {
        std::lock_guard lock(failureMutex);
        if (!failure) {
          failure = std::current_exception();
        }
        failed = true;
      }
    }
  };
  {
    std::vector<std::jthread> started;
    for (std::size_t w = how.callerTakesPart ? 1 : 0; w < workers; ++w) {
      started.emplace_back(run, w);
    }
    if (how.callerTakesPart && workers > 0) {
      run(0);
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace brisvale
