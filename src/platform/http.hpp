// The HTTP client under the manifest fetch and the package download: HTTPS only, the
// server's certificate and host name always checked, redirects never followed. Callbacks
// run on the calling thread, one at a time; nothing is shared between transfers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace brisvale::platform {

// How the launcher reaches the publisher. The launcher's own is fixed at build time
// (builtInHttpSetup); tests point the publisher's host at a loopback server.
struct HttpSetup {
  // A PEM file of certificates trusted besides the system's store; empty for none.
  std::filesystem::path extraCAFile;
  // PEM text of certificates trusted besides the system's store, as a program builds them
  // in; empty for none.
  std::string extraCAPem;
  // Host-to-address mappings in the form HOST:PORT:ADDRESS:PORT: a request for HOST:PORT
  // connects to ADDRESS:PORT, while the URL, the Host header and the certificate check keep
  // HOST. Empty: ordinary name resolution.
  std::vector<std::string> connectTo;
  // The manifest request fails once it has gone this long without progress, or lasted this
  // long in all: a server sending a byte now and then must not hold a check for hours.
  std::chrono::milliseconds manifestIdleTimeout = std::chrono::seconds(25);
  std::chrono::milliseconds manifestTimeout = std::chrono::seconds(60);
  // A package download fails once it has gone this long without data, or lasted this long
  // in all.
  std::chrono::milliseconds downloadIdleTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds downloadTimeout = std::chrono::hours(4);
  // Byte ranges and the chunk index only save bytes; the plain download does without them.
  // So besides the idle limit, a request for them fails once it has lasted as long as its
  // bytes take at this modest rate, plus one idle limit: a server dripping them gives way to
  // the plain download in minutes, not after the download's hours.
  std::int64_t extrasBytesPerSecond = std::int64_t{256} << 10;
  // A round of ranges that failed on the way (a broken connection, a stall, a body cut
  // short or running long) is asked again for what it had not yet brought, a few times,
  // after this pause, doubled each time: a blip costs a range, not the whole package.
  std::chrono::milliseconds rangeRetryPause = std::chrono::seconds(1);
  // Missing parts of a package this close together are asked for as one range: the bytes
  // between cost less than another request's round trip. Unset: the fetch's own choice,
  // made for the links players have; the benchmarks set it to measure that choice.
  std::optional<std::int64_t> rangeMergeGap;
};

// The total limit of a request for `bytes` of ranges or of the chunk index: see
// HttpSetup::extrasBytesPerSecond. Never more than the download's own limit.
inline std::chrono::milliseconds extrasTimeout(const HttpSetup& setup, std::int64_t bytes) {
  const std::int64_t rate = std::max<std::int64_t>(1, setup.extrasBytesPerSecond);
  const std::chrono::milliseconds transfer(bytes / rate * 1000 + bytes % rate * 1000 / rate);
  return std::min(setup.downloadTimeout, setup.downloadIdleTimeout + transfer);
}

// What went wrong in a failed transfer, in the terms a player can act on.
enum class HttpFailure {
  unreachable,     // no connection to the server could be made
  nameNotFound,    // the server's name did not resolve
  timedOut,        // the server stopped answering
  insecure,        // the secure connection failed, or the certificate is not trusted
  connectionLost,  // the connection broke in the middle of the answer
  other,
};

// A transfer that failed in the transport: no connection, TLS, a time-out, a broken body.
// what() is the HTTP client's own description of the failure with its detail.
class HttpError : public std::runtime_error {
 public:
  HttpError(HttpFailure failure, const std::string& what)
      : std::runtime_error(what), failure_(failure) {}
  HttpFailure failure() const noexcept { return failure_; }

 private:
  HttpFailure failure_;
};

// One total limit shared by the several requests of one transfer: the package's index,
// its rounds of ranges, a continuation and a whole download all draw on the same time.
class SharedTimeLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SharedTimeLimit(std::chrono::milliseconds limit)
      : limit_(limit), deadline_(Clock::now() + limit) {}

  // The time left for the next request, at least a millisecond; throws an HttpError of
  // timedOut once none is left.
  std::chrono::milliseconds left() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      throw HttpError(HttpFailure::timedOut, "Timeout was reached: the transfer took longer than " +
                                                 std::to_string(limit_.count()) + " milliseconds");
    }
    return left;
  }

 private:
  std::chrono::milliseconds limit_;
  Clock::time_point deadline_;
};

struct HttpRequest {
  std::string url;
  // Request headers beyond the client's own, each "Name: value".
  std::vector<std::string> headers;
  // The transfer fails with an HttpError once this long has passed without a byte of the
  // response arriving; the wait for the connection and the first byte counts too.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // The transfer fails with an HttpError once it has lasted this long in all.
  std::optional<std::chrono::milliseconds> totalTimeout;
  // With a size, body bytes are gathered and handed over when this many have come, when
  // nothing more can be read at the moment, or at the end of the body: a long body then
  // means few callbacks instead of one per TLS record. Zero hands over each piece as it is
  // read.
  std::size_t receiveBuffer = 0;
  // Once a stop is requested here, the transfer is abandoned within a moment, whatever
  // state it is in, and httpGet throws platform::cancelled(). A request whose token is
  // stopped already sends nothing.
  std::stop_token stop;
};

// The head of the final response.
struct HttpHead {
  long status = 0;  // the HTTP status code, 0 when the answer carried none
  std::string url;  // the URL the response came from
};

// What the caller does with a response. Either callback may throw to abandon the transfer:
// it stops at once and the exception leaves httpGet unchanged, whatever the transport
// reports about the abandoned transfer.
struct HttpReceiver {
  // Called once, when the head is complete, before any byte of the body is handed over.
  std::function<void(const HttpHead&)> head;
  // Called with the body, piece after piece, as it arrives.
  std::function<void(std::string_view)> body;
};

// Sends one GET and hands the response to `receiver`. Returns the head once the body has
// ended; throws HttpError when the transport fails, what a callback threw, or cancelled()
// when the request's stop token was stopped.
HttpHead httpGet(const HttpSetup& setup, const HttpRequest& request, const HttpReceiver& receiver);

// `length` bytes of a resource from `offset` on.
struct ByteRange {
  std::int64_t offset = 0;
  std::int64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

// A range the server did not give exactly as asked: an answer other than 206, a
// Content-Range other than the one asked (another range, another total, none at all, as in
// a multipart answer), or a body of another length. what() says which.
class RangeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A range answered as asked whose body then came shorter or longer than the range: a fault
// of the transfer, unlike a refusal, which says what the server does with every range.
class RangeCut : public RangeRefused {
 public:
  using RangeRefused::RangeRefused;
};

struct RangeRequest {
  std::string url;
  // The size of the whole resource: every answer must name it as its total.
  std::int64_t total = 0;
  // Non-empty ranges within the resource, in ascending order, none overlapping another.
  std::vector<ByteRange> ranges;
  // Connections kept alive and used at once; each asks for the next range not yet asked.
  std::size_t connections = 4;
  // As for HttpRequest, the idle time counted across all connections and the total over
  // the whole set of ranges.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  std::optional<std::chrono::milliseconds> totalTimeout;
  // As for HttpRequest: a stop abandons every range with platform::cancelled().
  std::stop_token stop;
};

// Either callback may throw to abandon every range: the transfers stop at once and the
// exception leaves httpGetRanges unchanged.
struct RangeReceiver {
  // Bytes of range number `index` of the request, starting `offset` bytes into the
  // resource; within one range in order, ranges interleaved.
  std::function<void(std::size_t index, std::int64_t offset, std::string_view bytes)> body;
  // Range number `index` has arrived whole.
  std::function<void(std::size_t index)> done;
};

// Fetches each range of `request` with a GET of one single range (never a multipart
// request), over a few kept-alive connections: the first range alone until its answer has
// proven to be the range asked, then the others too. A response counts only when its status is 206
// and its Content-Range is exactly "bytes FIRST-LAST/TOTAL" for the range asked; anything
// else is abandoned at once, with every other transfer, by throwing RangeRefused, before a
// byte of its body is handed over. Redirects are never followed. Returns once every range
// has arrived whole; throws RangeRefused, HttpError when the transport fails, what a
// callback threw, or cancelled() when the request's stop token was stopped. A body of
// another length than its range is a RangeCut.
void httpGetRanges(const HttpSetup& setup, const RangeRequest& request,
                   const RangeReceiver& receiver);

}  // namespace brisvale::platform
