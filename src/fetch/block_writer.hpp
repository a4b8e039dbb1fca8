// Writing received bytes to the disk on a thread of its own, for the transfers of a package.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brisvale {

// Received bytes are handed over in pieces of up to this size, and written in them.
inline constexpr std::size_t kReceiveBuffer = std::size_t{4} << 20;
// Pieces that may wait for the disk before receiving waits too.
inline constexpr int kBlocks = 4;

// Writes received pieces to the file on a thread of its own: receiving (TLS) and writing
// each keep a core busy, and one thread doing both gets about half the speed.
class BlockWriter {
 public:
  // `sink` writes one block; it runs on the writer's thread, one block after the other.
  explicit BlockWriter(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {
    for (int i = 0; i < kBlocks; ++i) {
      free_.emplace_back().reserve(kReceiveBuffer);
    }
    thread_ = std::thread([this] { run(); });
  }

  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Drops whatever is still queued: only a failed download ends without finish().
  ~BlockWriter() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
  }

  // Queues a copy of `bytes`, waiting while every block is in use. Throws what writing
  // threw.
  void write(std::string_view bytes) {
    std::string block;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !free_.empty() || failure_; });
      if (failure_) {
        std::rethrow_exception(failure_);
      }
      block = std::move(free_.back());
      free_.pop_back();
    }
    block.assign(bytes);
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(block));
    }
    changed_.notify_all();
  }

  // For a transfer that failed: writes what is queued, so that a later transfer can
  // continue after it, and ignores a failure to write, which must not replace the
  // transfer's own.
  void finishAfterFailure() noexcept {
    try {
      finish();
    } catch (...) {
    }
  }

  // Returns once everything queued is written. Throws what writing threw.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (failure_) {
      std::rethrow_exception(failure_);
    }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return abandoned_ || closing_ || !queued_.empty(); });
      if (abandoned_ || queued_.empty()) {
        return;
      }
      std::string block = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      try {
        sink_(block);
      } catch (...) {
        lock.lock();
        failure_ = std::current_exception();
        changed_.notify_all();
        return;
      }
      block.clear();
      lock.lock();
      free_.push_back(std::move(block));
      changed_.notify_all();
    }
  }

  std::function<void(std::string_view)> sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> free_;
  std::deque<std::string> queued_;
  std::exception_ptr failure_;
  bool closing_ = false;
  bool abandoned_ = false;
  std::thread thread_;
};

}  // namespace brisvale
