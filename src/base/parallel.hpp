// Work spread over every core, for the package's hashing passes.
#pragma once

#include <cstddef>
#include <functional>

namespace brisvale {

// Runs work(i) for every i below `count` on up to one thread per core, the calling thread
// among them. After the first exception no further i is started; it is rethrown once every
// call under way has ended.
void inParallel(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace brisvale
