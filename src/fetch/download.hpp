// The download of one release package into a file.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/http.hpp"
#include "platform/positional_file.hpp"

namespace brisvale {

// The bytes an install takes from the network for its package, every request counted (the
// chunk index, each range, a continuation, a whole download after a fallback): `done` so
// far, and `total` the bytes done plus those still to come as the fetch now plans them. A
// fallback adds to `total` and `done` counts on. Both 0 when nothing is to be fetched.
struct FetchedBytes {
  std::int64_t done = 0;
  std::int64_t total = 0;

  // done over total, at most 1.0; 1.0 when nothing is to be fetched.
  double fraction() const {
    return total <= 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
  }
  bool operator==(const FetchedBytes&) const = default;
};

// Receives a fetch's figures. Made from a callable taking FetchedBytes, or from one taking
// only the fraction, for callers that show no bytes.
class FetchProgress {
 public:
  FetchProgress() = default;
  template <typename F>
  requires(std::invocable<F&, const FetchedBytes&> &&
           !std::same_as<std::remove_cvref_t<F>, FetchProgress>)
      FetchProgress(F report)  // NOLINT(google-explicit-constructor): a callback, like a lambda
      : report_(std::move(report)) {}
  template <typename F>
  requires(std::invocable<F&, double> && !std::invocable<F&, const FetchedBytes&>)
      FetchProgress(F report)  // NOLINT(google-explicit-constructor)
      : report_([report = std::move(report)](const FetchedBytes& bytes) mutable {
          report(bytes.fraction());
        }) {}

  void operator()(const FetchedBytes& bytes) const {
    if (report_) {
      report_(bytes);
    }
  }

 private:
  std::function<void(const FetchedBytes&)> report_;
};

// One HTTPS download of a package, for the install that made it. It knows nothing of
// manifests or archives: the caller names the URL, the size from the manifest and the file
// to write, and checks the file afterwards, with the SHA-256 of what was written handed
// back so that the check need not read the file again. One object serves one transfer.
class Download {
 public:
  // Receives the fraction of `expected` received so far, at most 1.0. Called on the thread
  // that runs fetch, so a user interface must be handed the value by the callback itself.
  using Progress = std::function<void(double)>;

  // `expected` is the package size from the manifest, always positive.
  Download(std::int64_t expected, Progress progress, platform::HttpSetup http = {});
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // Downloads `url` (already accepted by allowedURL) into `kept` from its start (cut to
  // nothing first). Blocks until the transfer has ended. The body is written as it arrives
  // and never held in memory whole; progress is reported for every piece received. What
  // arrived stays in `kept` whatever happens, so that a later install can continue from it;
  // only the body of an answer other than 200 is dropped again. Throws:
  // - UpdateFailure downloadTooLarge as soon as more than `expected` bytes have arrived;
  // - UpdateFailure packageNotOffered for an answer other than 200, a redirect included, which is
  //   never followed;
  // - the file system's error when the file cannot be written;
  // - platform::HttpError for a transport failure, the idle and the total time-outs of
  //   the setup among them;
  // - platform::cancelled() soon after a stop is requested on `stop`: the transfer is
  //   abandoned wherever it is.
  // The size failure wins over whatever the transport reports about the stopped transfer.
  // A body shorter than `expected` is not refused here. Called once per object.
  void fetchInto(const std::string& url, platform::PositionalFile& kept, std::stop_token stop = {});

  // The SHA-256 of the body fetchInto wrote, as 64 lowercase hexadecimal digits,
  // computed on the bytes as they were written; empty unless the call returned.
  const std::string& writtenSha256() const { return sha256_; }

 private:
  void transfer(const std::string& url, const std::function<void(std::string_view)>& write,
                std::stop_token stop);

  std::int64_t expected_;
  Progress progress_;
  platform::HttpSetup http_;
  bool used_ = false;
  std::string sha256_;
};

}  // namespace brisvale
