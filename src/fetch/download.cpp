#include "fetch/download.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "fetch/block_writer.hpp"
#include "hash/sha256.hpp"
#include "manifest/update_failure.hpp"

namespace brisvale {
namespace {

// What the writer hashes at a time; see transfer.
constexpr std::size_t kHashSlice = std::size_t{256} << 10;

}  // namespace

Download::Download(std::int64_t expected, Progress progress, platform::HttpSetup http)
    : expected_(expected), progress_(std::move(progress)), http_(std::move(http)) {}

void Download::fetchInto(const std::string& url, platform::PositionalFile& kept,
                         std::stop_token stop) {
  kept.resize(0);
  std::int64_t written = 0;
  try {
    transfer(
        url,
        [&](std::string_view block) {
          kept.writeAt(written, block);
          written += static_cast<std::int64_t>(block.size());
        },
        std::move(stop));
  } catch (const UpdateFailure& failure) {
    // The body of an answer other than 200 is no part of any package.
    if (failure.kind() == FailureKind::packageNotOffered) {
      kept.resize(0);
    }
    throw;
  }
}

void Download::transfer(const std::string& url, const std::function<void(std::string_view)>& write,
                        std::stop_token stop) {
  if (used_) {
    throw std::logic_error("a Download serves one transfer");
  }
  used_ = true;

  // Hashed on the writer's thread as each block is written, so that no second pass reads
  // the package: the writer has time to spare while the next block is received and
  // decrypted. In slices that fit a core's cache, the hash reads what the write has just
  // brought in instead of reading the block from memory again; hashing whole blocks made
  // the download 15 % slower, in slices it costs nothing measurable.
  Sha256Hasher hasher;
  BlockWriter writer([&write, &hasher](std::string_view block) {
    while (!block.empty()) {
      std::string_view slice = block.substr(0, kHashSlice);
      write(slice);
      hasher.update(slice);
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
              throw UpdateFailure(FailureKind::downloadTooLarge);
            }
            writer.write(piece);
          },
  };
  platform::HttpHead head;
  try {
    head = platform::httpGet(http_, request, receiver);
  } catch (...) {
    // A failed transfer still writes every piece it received.
    writer.finishAfterFailure();
    throw;
  }
  writer.finish();
  // Redirects are not followed, so a 3xx ends here like every other answer but 200.
  if (head.status != 200) {
    throw UpdateFailure(FailureKind::packageNotOffered);
  }
  sha256_ = hexOf(hasher.finish());
}

}  // namespace brisvale
