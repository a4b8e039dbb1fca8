// Work spread over every core, for the checks that touch each file of a bundle.
#pragma once

#include <cstddef>
#include <functional>

namespace brisvale {

// Calls `work` with every index below `count`, on as many threads as the machine has cores
// (the calling thread among them), each index once, in no particular order. After a call
// has thrown, no further index is begun; the first exception is thrown once every call
// under way has ended. Returns when all are done.
void onAllCores(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace brisvale
