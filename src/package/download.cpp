#include "package/download.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "manifest/release.hpp"
#include "package/file_hash.hpp"
#include "platform/files.hpp"

namespace brisvale {
namespace {

// Received bytes are handed over in pieces of up to this size, and written in them.
constexpr std::size_t kReceiveBuffer = std::size_t{4} << 20;
// Pieces that may wait for the disk before receiving waits too.
constexpr int kBlocks = 4;
// Each block is written and hashed in slices that fit a core's cache, so that the hash
// reads what the write has just brought in instead of reading the block from memory again.
constexpr std::size_t kHashSlice = std::size_t{256} << 10;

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

}  // namespace

Download::Download(std::filesystem::path destination, std::int64_t expected, Progress progress,
                   platform::HttpSetup http)
    : destination_(std::move(destination)),
      expected_(expected),
      progress_(std::move(progress)),
      http_(std::move(http)) {}

void Download::fetch(const std::string& url, std::stop_token stop) {
  if (used_) {
    throw std::logic_error("a Download serves one transfer");
  }
  used_ = true;

  platform::TemporaryFile file(destination_);
  // Hashed on the writer's thread as each block is written, so that no second pass reads
  // the package: the writer has time to spare while the next block is received and
  // decrypted.
  Sha256 hash;
  BlockWriter writer([&file, &hash](std::string_view block) {
    while (!block.empty()) {
      std::string_view slice = block.substr(0, kHashSlice);
      file.write(slice);
      hash.update(slice);
      block.remove_prefix(slice.size());
    }
  });
  std::int64_t received = 0;
  platform::HttpRequest request{
      .url = url,
      .idleTimeout = http_.downloadIdleTimeout,
      .totalTimeout = http_.downloadTimeout,
      .receiveBuffer = kReceiveBuffer,
      .stop = std::move(stop),
  };
  platform::HttpReceiver receiver{
      .head = nullptr,
      .body =
          [&](std::string_view piece) {
            // Only the size from the manifest counts; what the server announces is not
            // consulted. Throwing stops the transfer at once, and the failure thrown here
            // is what fetch throws, not the transport's report of the stopped transfer.
            received += static_cast<std::int64_t>(piece.size());
            progress_(
                std::min(1.0, static_cast<double>(received) / static_cast<double>(expected_)));
            if (received > expected_) {
              throw UpdateFailure(kDownloadTooLarge);
            }
            writer.write(piece);
          },
  };
  platform::HttpHead head = platform::httpGet(http_, request, receiver);
  writer.finish();
  // Redirects are not followed, so a 3xx ends here like every other answer but 200.
  if (head.status != 200) {
    throw UpdateFailure(kPackageNotOffered);
  }
  file.moveTo(destination_);
  sha256_ = hash.hexDigest();
}

}  // namespace brisvale
