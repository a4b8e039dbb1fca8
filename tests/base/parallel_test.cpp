#include "base/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace brisvale {
namespace {

using namespace std::chrono_literals;

TEST(InParallel, RunsEveryItemOnceOnAtMostItsThreadsWithTheCallerOnlyWhenItTakesPart) {
  struct Case {
    std::size_t count;
    std::size_t threads;
    bool callerTakesPart;
  };
  for (const Case& c : {Case{0, 0, true}, Case{1, 0, false}, Case{5, 1, true}, Case{5, 1, false},
                        Case{1000, 3, true}, Case{1000, 3, false}, Case{7, 16, false}}) {
    SCOPED_TRACE(testing::Message() << c.count << " items on " << c.threads << " threads, caller "
                                    << (c.callerTakesPart ? "takes part" : "waits"));
    std::vector<std::atomic<int>> runs(c.count);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    inParallel(c.count,
               [&](std::size_t i) {
                 ++runs[i];
                 std::lock_guard lock(mutex);
                 threads.insert(std::this_thread::get_id());
               },
               {.threads = c.threads, .callerTakesPart = c.callerTakesPart});
    for (std::size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(runs[i], 1) << "item " << i;
    }
    if (c.threads > 0) {
      EXPECT_LE(threads.size(), c.threads);
    }
    EXPECT_EQ(threads.contains(std::this_thread::get_id()), c.callerTakesPart && c.count > 0);
  }
}

// Items that each wait for all the others to start, more than there are cores: they end only
// if each ran on a thread of its own from the start, as the tool processes that unpack or list
// a package in shares must.
TEST(InParallel, RunsAsManyItemsAtOnceAsItIsGivenThreads) {
  for (bool callerTakesPart : {true, false}) {
    const std::size_t kItems = std::thread::hardware_concurrency() + 3;
    std::latch started(static_cast<std::ptrdiff_t>(kItems));
    std::atomic<std::size_t> timedOut{0};
    inParallel(kItems,
               [&](std::size_t) {
                 started.count_down();
                 const auto deadline = std::chrono::steady_clock::now() + 10s;
                 while (!started.try_wait()) {
                   if (std::chrono::steady_clock::now() > deadline) {
                     ++timedOut;
                     return;
                   }
                   std::this_thread::sleep_for(1ms);
                 }
               },
               {.threads = kItems, .callerTakesPart = callerTakesPart});
    EXPECT_EQ(timedOut, 0u) << (callerTakesPart ? "caller takes part" : "caller waits");
  }
}

// Item 0 fails once item 1, on the other thread, has begun; item 1 fails later:
// the first failure is thrown, only once item 1 has ended, and no further item starts.
TEST(InParallel, RethrowsTheFirstFailureOnceEveryCallUnderWayHasEnded) {
  for (bool callerTakesPart : {true, false}) {
    SCOPED_TRACE(callerTakesPart ? "caller takes part" : "caller waits");
    std::mutex mutex;
    std::set<std::size_t> begun;
    std::latch secondBegun(1);
    std::atomic<bool> secondEnded{false};
    try {
      inParallel(100,
                 [&](std::size_t i) {
                   {
                     std::lock_guard lock(mutex);
                     begun.insert(i);
                   }
                   if (i == 0) {
                     secondBegun.wait();
                     throw std::runtime_error("first");
                   }
                   secondBegun.count_down();
                   std::this_thread::sleep_for(50ms);
                   secondEnded = true;
                   throw std::logic_error("second");
                 },
                 {.threads = 2, .callerTakesPart = callerTakesPart});
      ADD_FAILURE() << "no failure thrown";
    } catch (const std::runtime_error& failure) {
      EXPECT_STREQ(failure.what(), "first");
      EXPECT_TRUE(secondEnded);
    }
    EXPECT_EQ(begun, (std::set<std::size_t>{0, 1}));
  }
}

TEST(InParallel, AStopStartsNoFurtherItemAndEndsWithCancelledUnlessAnItemFailedFirst) {
  struct Case {
    const char* name;
    bool stopBefore;
    bool itemFails;
    std::set<std::size_t> begun;
    bool cancelled;
  };
  for (const Case& c : {Case{"stopped before", true, false, {}, true},
                        Case{"stopped by the first item", false, false, {0}, true},
                        Case{"the first item fails as it stops", false, true, {0}, false}}) {
    SCOPED_TRACE(c.name);
    std::stop_source source;
    if (c.stopBefore) {
      source.request_stop();
    }
    std::set<std::size_t> begun;
    try {
      inParallel(10,
                 [&](std::size_t i) {
                   begun.insert(i);
                   source.request_stop();
                   if (c.itemFails) {
                     throw std::runtime_error("failed");
                   }
                 },
                 {.threads = 1, .stop = source.get_token()});
      ADD_FAILURE() << "no failure thrown";
    } catch (const std::system_error& failure) {
      EXPECT_TRUE(c.cancelled) << failure.what();
      EXPECT_EQ(failure.code(), std::errc::operation_canceled);
    } catch (const std::runtime_error& failure) {
      EXPECT_FALSE(c.cancelled) << failure.what();
    }
    EXPECT_EQ(begun, c.begun);
  }
}

}  // namespace
}  // namespace brisvale
