#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "platform/cancellation.hpp"
#include "platform/content_range.hpp"
#include "platform/curl_failure.hpp"
#include "platform/http.hpp"

namespace brisvale::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The error for a transfer that ended with `code`, described by `what`.
HttpError transportError(CURLcode code, const std::string& what) {
  return {curlFailure(code), what};
}

void initialiseOnce() {
  // curl_global_init is not safe to race; a function-local static runs it exactly once.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) {
    throw transportError(result, curl_easy_strerror(result));
  }
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using Multi = std::unique_ptr<CURLM, MultiCleanup>;
using List = std::unique_ptr<curl_slist, ListCleanup>;

// Ends the wait of a transfer's loop, from whichever thread requests the stop.
struct Wakeup {
  CURLM* multi;
  void operator()() const noexcept { curl_multi_wakeup(multi); }
};

List makeList(const std::vector<std::string>& items) {
  List list;
  for (const std::string& item : items) {
    curl_slist* grown = curl_slist_append(list.get(), item.c_str());
    if (grown == nullptr) {
      throw transportError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    static_cast<void>(list.release());
    list.reset(grown);
  }
  return list;
}

// One easy handle set up as every request of the launcher is: HTTPS only, the server's
// certificate and name checked, no redirect followed, no proxy from the environment.
class Handle {
 public:
  Handle(const HttpSetup& setup, const std::vector<std::string>& headers) : setup_(setup) {
    initialiseOnce();
    easy_.reset(curl_easy_init());
    if (!easy_) {
      throw transportError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    }
    headers_ = makeList(headers);
    connectTo_ = makeList(setup.connectTo);
    set(CURLOPT_ERRORBUFFER, errorText_);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The launcher takes no settings from its environment: an empty proxy turns off
    // libcurl's reading of the proxy variables.
    set(CURLOPT_PROXY, "");
    // Callbacks run on worker threads; signals must not be used for time-outs there.
    set(CURLOPT_NOSIGNAL, 1L);
    // HTTP/1.1 even where the server offers HTTP/2: each connection carries one transfer
    // at a time, so multiplexing gains nothing, and HTTP/2's framing was measured slower to
    // receive (about 10 % over loopback and over a 40 ms round trip, equal on a slow link).
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (headers_) {
      set(CURLOPT_HTTPHEADER, headers_.get());
    }
    if (connectTo_) {
      set(CURLOPT_CONNECT_TO, connectTo_.get());
    }
    if (!setup_.extraCAFile.empty() || !setup_.extraCAPem.empty()) {
      set(CURLOPT_SSL_CTX_FUNCTION, &Handle::onTlsContext);
      set(CURLOPT_SSL_CTX_DATA, this);
    }
  }

  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURL* easy() const { return easy_.get(); }

  template <typename Value>
  void set(CURLoption option, Value value) {
    CURLcode result = curl_easy_setopt(easy_.get(), option, value);
    if (result != CURLE_OK) {
      throw transportError(result, describe(result));
    }
  }

  std::string describe(CURLcode code) const {
    std::string text = curl_easy_strerror(code);
    std::string_view detail(errorText_);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
      detail.remove_suffix(1);
    }
    if (!detail.empty()) {
      text += ": ";
      text += detail;
    }
    return text;
  }

  long status() const {
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  // Adds the extra certificates to the store curl has filled from the system's, so both
  // are trusted.
  static CURLcode onTlsContext(CURL*, void* context, void* self) {
    const auto& handle = *static_cast<const Handle*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    const std::filesystem::path& file = handle.setup_.extraCAFile;
    if (store == nullptr || (!file.empty() && X509_STORE_load_file(store, file.c_str()) != 1) ||
        !addCertificates(store, handle.setup_.extraCAPem)) {
      ERR_clear_error();
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }

  // Adds every certificate of the PEM text `pem` to `store`; false when it holds none or one
  // that does not read.
  static bool addCertificates(X509_STORE* store, const std::string& pem) {
    if (pem.empty()) {
      return true;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!in) {
      return false;
    }
    int added = 0;
    while (X509* read = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
      std::unique_ptr<X509, decltype(&X509_free)> certificate(read, &X509_free);
      if (X509_STORE_add_cert(store, certificate.get()) != 1) {
        return false;
      }
      ++added;
    }
    // The loop ends at the text's end, which leaves a "no start line" error behind.
    const unsigned long last = ERR_peek_last_error();
    const bool atEnd = ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return added > 0 && atEnd;
  }

  const HttpSetup& setup_;
  // Declared before the handle, so they outlive it.
  List headers_;
  List connectTo_;
  Easy easy_;
  char errorText_[CURL_ERROR_SIZE] = {};
};

void check(CURLMcode code) {
  if (code != CURLM_OK) {
    throw transportError(CURLE_FAILED_INIT, curl_multi_strerror(code));
  }
}

// Waits on `multi` for at most what is left of `idleTimeout` since `lastProgress`; throws
// the time-out once all of it has passed.
void waitForProgress(CURLM* multi, Clock::time_point lastProgress,
                     std::chrono::milliseconds idleTimeout) {
  auto quiet = Clock::now() - lastProgress;
  if (quiet >= idleTimeout) {
    throw transportError(CURLE_OPERATION_TIMEDOUT,
                         std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                             ": nothing received for " + std::to_string(idleTimeout.count()) +
                             " milliseconds");
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(idleTimeout - quiet);
  check(curl_multi_poll(
      multi, nullptr, 0,
      static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000)), nullptr));
}

// One GET on its own handle. The multi interface drives it so that the loop can keep its
// own idle timer: curl's low-speed limit averages over seconds and would notice a stall
// long after it began.
class Transfer {
 public:
  Transfer(const HttpSetup& setup, const HttpRequest& request, const HttpReceiver& receiver)
      : request_(request), receiver_(receiver), handle_(setup, request.headers) {
    multi_.reset(curl_multi_init());
    if (!multi_) {
      throw transportError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    }
    handle_.set(CURLOPT_URL, request_.url.c_str());
    handle_.set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    handle_.set(CURLOPT_HEADERDATA, this);
    handle_.set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    handle_.set(CURLOPT_WRITEDATA, this);
    if (request_.totalTimeout) {
      handle_.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_.totalTimeout->count()));
    }
    // curl's own receive buffer keeps its default of 16 KiB: over TLS each read returns one
    // record of at most 16 KiB, so a larger CURLOPT_BUFFERSIZE still calls back with 16 KiB
    // pieces and only costs memory; the gathering below is what makes the pieces large.
    //
    // The socket's receive buffer is left to the kernel's autotuning: SO_RCVBUF turns it off
    // and gets at most net.core.rmem_max (208 KiB on a default system), which made a download
    // over a 40 ms round trip several times slower.
    if (request_.receiveBuffer > 0) {
      pending_.reserve(request.receiveBuffer);
    }
    wakeOnStop_.emplace(request.stop, Wakeup{multi_.get()});
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    // Removing the handle closes its connection, also in the middle of a body.
    if (added_) {
      curl_multi_remove_handle(multi_.get(), handle_.easy());
    }
  }

  HttpHead run() {
    check(curl_multi_add_handle(multi_.get(), handle_.easy()));
    added_ = true;
    lastProgress_ = Clock::now();
    for (;;) {
      // Checked before anything is sent and after every wait, which a stop request ends.
      stopIfRequested(request_.stop);
      int running = 0;
      check(curl_multi_perform(multi_.get(), &running));
      if (abandoned_) {
        std::rethrow_exception(abandoned_);
      }
      // Whatever could be read at the moment is handed over before waiting for more.
      deliverPending();
      if (running == 0) {
        break;
      }
      waitForProgress(multi_.get(), lastProgress_, request_.idleTimeout);
    }
    CURLcode result = outcome();
    if (result != CURLE_OK) {
      throw transportError(result, handle_.describe(result));
    }
    if (!headDone_) {
      completeHead();
    }
    return head_;
  }

 private:
  CURLcode outcome() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle_.easy()) {
        return message->data.result;
      }
    }
    return CURLE_FAILED_INIT;
  }

  void completeHead() {
    headDone_ = true;
    const char* url = nullptr;
    curl_easy_getinfo(handle_.easy(), CURLINFO_EFFECTIVE_URL, &url);
    head_ = HttpHead{handle_.status(), url != nullptr ? url : ""};
    if (receiver_.head) {
      receiver_.head(head_);
    }
  }

  void deliverPending() {
    if (!pending_.empty()) {
      receiver_.body(pending_);
      pending_.clear();
      lastProgress_ = Clock::now();
    }
  }

  void receive(std::string_view piece) {
    std::size_t capacity = request_.receiveBuffer;
    if (capacity == 0) {
      receiver_.body(piece);
      return;
    }
    if (pending_.size() + piece.size() > capacity) {
      deliverPending();
    }
    if (piece.size() >= capacity) {
      receiver_.body(piece);
    } else {
      pending_.append(piece);
    }
  }

  static std::size_t onHeader(char* data, std::size_t, std::size_t size, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    try {
      transfer.lastProgress_ = Clock::now();
      std::string_view line(data, size);
      if (!transfer.headDone_ && (line == "\r\n" || line == "\n")) {
        // An interim 1xx answer is followed by the real head.
        long status = transfer.handle_.status();
        if (status < 100 || status >= 200) {
          transfer.completeHead();
        }
      }
      return size;
    } catch (...) {
      transfer.abandoned_ = std::current_exception();
      return 0;
    }
  }

  static std::size_t onBody(char* data, std::size_t, std::size_t size, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    try {
      transfer.lastProgress_ = Clock::now();
      if (!transfer.headDone_) {
        transfer.completeHead();
      }
      transfer.receive(std::string_view(data, size));
      // A receiver that waited (for a slow disk, say) did not leave the network idle.
      transfer.lastProgress_ = Clock::now();
      return size;
    } catch (...) {
      transfer.abandoned_ = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  const HttpRequest& request_;
  const HttpReceiver& receiver_;
  Handle handle_;
  // Declared after the handle, so it goes first and never holds a freed one.
  Multi multi_;
  // Declared after the multi handle, so it is gone before the handle is cleaned up: its
  // removal waits for a wake-up running on another thread.
  std::optional<std::stop_callback<Wakeup>> wakeOnStop_;
  bool added_ = false;
  std::exception_ptr abandoned_;
  bool headDone_ = false;
  HttpHead head_;
  std::string pending_;
  Clock::time_point lastProgress_;
};

class RangeTransfers;

// One kept-alive connection of a set of range requests: its handle is used again for each
// next range, so curl keeps the TLS connection open in between.
struct RangeConnection {
  RangeConnection(const HttpSetup& setup, const std::string& url, RangeTransfers& transfers)
      : handle(setup, {}), owner(transfers) {
    handle.set(CURLOPT_URL, url.c_str());
  }

  Handle handle;
  RangeTransfers& owner;
  std::size_t index = 0;  // the range being fetched
  std::int64_t received = 0;
  bool headDone = false;
  int contentRanges = 0;
  std::string contentRange;
  bool busy = false;
};

class RangeTransfers {
 public:
  RangeTransfers(const HttpSetup& setup, const RangeRequest& request, const RangeReceiver& receiver)
      : request_(request), receiver_(receiver) {
    multi_.reset(curl_multi_init());
    if (!multi_) {
      throw transportError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    }
    std::size_t count =
        std::max<std::size_t>(1, std::min(request.connections, request.ranges.size()));
    for (std::size_t i = 0; i < count; ++i) {
      auto& connection =
          connections_.emplace_back(std::make_unique<RangeConnection>(setup, request.url, *this));
      Handle& handle = connection->handle;
      handle.set(CURLOPT_HEADERFUNCTION, &RangeTransfers::onHeader);
      handle.set(CURLOPT_HEADERDATA, connection.get());
      handle.set(CURLOPT_WRITEFUNCTION, &RangeTransfers::onBody);
      handle.set(CURLOPT_WRITEDATA, connection.get());
    }
    wakeOnStop_.emplace(request.stop, Wakeup{multi_.get()});
  }

  RangeTransfers(const RangeTransfers&) = delete;
  RangeTransfers& operator=(const RangeTransfers&) = delete;

  ~RangeTransfers() {
    for (auto& connection : connections_) {
      if (connection->busy) {
        curl_multi_remove_handle(multi_.get(), connection->handle.easy());
      }
    }
  }

  void run() {
    const Clock::time_point start = Clock::now();
    lastProgress_ = start;
    // One request probes the server first: one that answers ranges with the whole file
    // then costs one cut response, not one on every connection. The others open once an
    // answer has proven to be the range asked.
    startNext(*connections_.front());
    bool allOpen = connections_.size() == 1;
    for (;;) {
      stopIfRequested(request_.stop);
      int running = 0;
      check(curl_multi_perform(multi_.get(), &running));
      if (abandoned_) {
        std::rethrow_exception(abandoned_);
      }
      if (!allOpen && rangeProven_) {
        allOpen = true;
        for (std::size_t i = 1; i < connections_.size(); ++i) {
          startNext(*connections_[i]);
        }
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg == CURLMSG_DONE) {
          finish(message->easy_handle, message->data.result);
        }
      }
      if (std::none_of(connections_.begin(), connections_.end(),
                       [](const auto& connection) { return connection->busy; })) {
        return;
      }
      if (request_.totalTimeout && Clock::now() - start >= *request_.totalTimeout) {
        throw transportError(CURLE_OPERATION_TIMEDOUT,
                             std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                 ": the ranges took longer than " +
                                 std::to_string(request_.totalTimeout->count()) + " milliseconds");
      }
      waitForProgress(multi_.get(), lastProgress_, request_.idleTimeout);
    }
  }

 private:
  void startNext(RangeConnection& connection) {
    if (next_ == request_.ranges.size()) {
      return;
    }
    connection.index = next_++;
    const ByteRange& range = request_.ranges[connection.index];
    connection.received = 0;
    connection.headDone = false;
    connection.contentRanges = 0;
    connection.contentRange.clear();
    const std::string last = std::to_string(range.offset + range.length - 1);
    connection.handle.set(CURLOPT_RANGE, (std::to_string(range.offset) + "-" + last).c_str());
    check(curl_multi_add_handle(multi_.get(), connection.handle.easy()));
    connection.busy = true;
  }

  void finish(CURL* easy, CURLcode result) {
    for (auto& owned : connections_) {
      RangeConnection& connection = *owned;
      if (connection.handle.easy() != easy) {
        continue;
      }
      check(curl_multi_remove_handle(multi_.get(), easy));
      connection.busy = false;
      if (result != CURLE_OK) {
        throw transportError(result, connection.handle.describe(result));
      }
      const ByteRange& range = request_.ranges[connection.index];
      if (!connection.headDone) {
        checkHead(connection);
      }
      if (connection.received != range.length) {
        throw RangeCut("range " + expectedRange(range) + ": the body is shorter than the range");
      }
      if (receiver_.done) {
        receiver_.done(connection.index);
      }
      startNext(connection);
      return;
    }
  }

  std::string expectedRange(const ByteRange& range) const {
    return contentRangeOf(range, request_.total);
  }

  // Refuses the answer unless it is the range asked: 206, and one Content-Range naming
  // exactly the range and the resource's total.
  void checkHead(RangeConnection& connection) {
    connection.headDone = true;
    const ByteRange& range = request_.ranges[connection.index];
    const std::string expected = expectedRange(range);
    const long status = connection.handle.status();
    if (status != 206) {
      throw RangeRefused(expected + ": the server answered " + std::to_string(status));
    }
    if (connection.contentRanges != 1 ||
        !isContentRangeOf(connection.contentRange, range, request_.total)) {
      throw RangeRefused(expected + ": the server answered with Content-Range \"" +
                         connection.contentRange + "\"");
    }
    rangeProven_ = true;
  }

  static std::size_t onHeader(char* data, std::size_t, std::size_t size, void* self) {
    auto& connection = *static_cast<RangeConnection*>(self);
    RangeTransfers& transfers = connection.owner;
    if (transfers.abandoned_) {
      return 0;
    }
    try {
      transfers.lastProgress_ = Clock::now();
      std::string_view line(data, size);
      if (line.starts_with("HTTP/")) {
        // Each response's own head, an interim 1xx one included, starts afresh.
        connection.contentRanges = 0;
        connection.contentRange.clear();
      } else if (std::optional<std::string_view> value = contentRangeHeader(line)) {
        ++connection.contentRanges;
        connection.contentRange = *value;
      } else if (!connection.headDone && (line == "\r\n" || line == "\n")) {
        long status = connection.handle.status();
        if (status < 100 || status >= 200) {
          transfers.checkHead(connection);
        }
      }
      return size;
    } catch (...) {
      transfers.abandoned_ = std::current_exception();
      return 0;
    }
  }

  static std::size_t onBody(char* data, std::size_t, std::size_t size, void* self) {
    auto& connection = *static_cast<RangeConnection*>(self);
    RangeTransfers& transfers = connection.owner;
    // Other connections may still deliver within the same turn of curl's loop; once one
    // range is abandoned, nothing more is handed over.
    if (transfers.abandoned_) {
      return CURL_WRITEFUNC_ERROR;
    }
    try {
      transfers.lastProgress_ = Clock::now();
      if (!connection.headDone) {
        transfers.checkHead(connection);
      }
      const ByteRange& range = transfers.request_.ranges[connection.index];
      if (static_cast<std::int64_t>(size) > range.length - connection.received) {
        throw RangeCut("range " + transfers.expectedRange(range) +
                       ": the body is longer than the range");
      }
      transfers.receiver_.body(connection.index, range.offset + connection.received,
                               std::string_view(data, size));
      connection.received += static_cast<std::int64_t>(size);
      transfers.lastProgress_ = Clock::now();
      return size;
    } catch (...) {
      transfers.abandoned_ = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  const RangeRequest& request_;
  const RangeReceiver& receiver_;
  std::vector<std::unique_ptr<RangeConnection>> connections_;
  // Declared after the connections, so it goes first and never holds a freed handle.
  Multi multi_;
  // As in Transfer, gone before the multi handle.
  std::optional<std::stop_callback<Wakeup>> wakeOnStop_;
  std::size_t next_ = 0;
  std::exception_ptr abandoned_;
  Clock::time_point lastProgress_;
  bool rangeProven_ = false;  // an answer was the range asked, head and all
};

}  // namespace

HttpHead httpGet(const HttpSetup& setup, const HttpRequest& request, const HttpReceiver& receiver) {
  Transfer transfer(setup, request, receiver);
  return transfer.run();
}

void httpGetRanges(const HttpSetup& setup, const RangeRequest& request,
                   const RangeReceiver& receiver) {
  if (request.ranges.empty()) {
    return;
  }
  RangeTransfers transfers(setup, request, receiver);
  transfers.run();
}

}  // namespace brisvale::platform
