// Work spread over threads with one first failure and one stop: the hashing passes, the
// flush of an unpacked build, the tool processes that unpack or list a package in shares.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

namespace brisvale {

struct Parallel {
  // How many threads run the work at most, the calling thread included when it takes part;
  // 0: one per core. Never more than there are items.
  std::size_t threads = 0;
  // Whether the calling thread runs items too, or only waits. A caller whose own system
  // calls must be the same on every run (a process killed before its n-th call) waits.
  bool callerTakesPart = true;
  // Looked at before each item: once a stop is requested no further item starts, and the
  // run ends with cancelled() unless an item failed first.
  std::stop_token stop;
};

// Runs work(i) for every i below `count`. After the first exception no further i is
// started; it is rethrown once every call under way has ended.
void inParallel(std::size_t count, const std::function<void(std::size_t)>& work,
                const Parallel& how = {});

}  // namespace brisvale
