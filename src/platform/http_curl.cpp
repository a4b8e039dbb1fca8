#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "platform/cancellation.hpp"
#include "platform/http.hpp"

namespace brisvale::platform {
namespace {

using Clock = std::chrono::steady_clock;

void initialiseOnce() {
  // curl_global_init is not safe to race; a function-local static runs it exactly once.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) {
    throw HttpError(result, curl_easy_strerror(result));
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
      throw HttpError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    static_cast<void>(list.release());
    list.reset(grown);
  }
  return list;
}

// One GET on its own handle. The multi interface drives it so that the loop can keep its
// own idle timer: curl's low-speed limit averages over seconds and would notice a stall
// long after it began.
class Transfer {
 public:
  Transfer(const HttpSetup& setup, const HttpRequest& request, const HttpReceiver& receiver)
      : setup_(setup), request_(request), receiver_(receiver) {
    initialiseOnce();
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) {
      throw HttpError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    }
    headers_ = makeList(request.headers);
    connectTo_ = makeList(setup.connectTo);
    configure();
    wakeOnStop_.emplace(request.stop, Wakeup{multi_.get()});
    if (request.receiveBuffer > 0) {
      pending_.reserve(request.receiveBuffer);
    }
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    // Removing the handle closes its connection, also in the middle of a body.
    if (added_) {
      curl_multi_remove_handle(multi_.get(), easy_.get());
    }
  }

  HttpHead run() {
    check(curl_multi_add_handle(multi_.get(), easy_.get()));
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
      auto quiet = Clock::now() - lastProgress_;
      if (quiet >= request_.idleTimeout) {
        throw HttpError(CURLE_OPERATION_TIMEDOUT,
                        std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                            ": nothing received for " +
                            std::to_string(request_.idleTimeout.count()) + " milliseconds");
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(request_.idleTimeout - quiet);
      check(curl_multi_poll(
          multi_.get(), nullptr, 0,
          static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000)),
          nullptr));
    }
    CURLcode result = outcome();
    if (result != CURLE_OK) {
      throw HttpError(result, describe(result));
    }
    if (!headDone_) {
      completeHead();
    }
    return head_;
  }

 private:
  template <typename Value>
  void set(CURLoption option, Value value) {
    CURLcode result = curl_easy_setopt(easy_.get(), option, value);
    if (result != CURLE_OK) {
      throw HttpError(result, describe(result));
    }
  }

  void configure() {
    set(CURLOPT_ERRORBUFFER, errorText_);
    set(CURLOPT_URL, request_.url.c_str());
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
    set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    set(CURLOPT_WRITEDATA, this);
    if (headers_) {
      set(CURLOPT_HTTPHEADER, headers_.get());
    }
    if (connectTo_) {
      set(CURLOPT_CONNECT_TO, connectTo_.get());
    }
    if (!setup_.extraCAFile.empty()) {
      set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::onTlsContext);
      set(CURLOPT_SSL_CTX_DATA, this);
    }
    if (request_.totalTimeout) {
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_.totalTimeout->count()));
    }
    if (request_.receiveBuffer > 0) {
      set(CURLOPT_BUFFERSIZE,
          static_cast<long>(std::min<std::size_t>(request_.receiveBuffer, CURL_MAX_READ_SIZE)));
    }
  }

  void check(CURLMcode code) const {
    if (code != CURLM_OK) {
      throw HttpError(CURLE_FAILED_INIT, curl_multi_strerror(code));
    }
  }

  CURLcode outcome() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
        return message->data.result;
      }
    }
    return CURLE_FAILED_INIT;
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

  void completeHead() {
    headDone_ = true;
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    const char* url = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &url);
    head_ = HttpHead{status, url != nullptr ? url : ""};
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
        long status = 0;
        curl_easy_getinfo(transfer.easy_.get(), CURLINFO_RESPONSE_CODE, &status);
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

  // Adds the extra certificates to the store curl has filled from the system's, so both
  // are trusted.
  static CURLcode onTlsContext(CURL*, void* context, void* self) {
    const auto& transfer = *static_cast<const Transfer*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    if (store == nullptr || X509_STORE_load_file(store, transfer.setup_.extraCAFile.c_str()) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }

  const HttpSetup& setup_;
  const HttpRequest& request_;
  const HttpReceiver& receiver_;
  // Declared before the handles, so they outlive them.
  List headers_;
  List connectTo_;
  Easy easy_;
  Multi multi_;
  // Declared after the multi handle, so it is gone before the handle is cleaned up: its
  // removal waits for a wake-up running on another thread.
  std::optional<std::stop_callback<Wakeup>> wakeOnStop_;
  bool added_ = false;
  char errorText_[CURL_ERROR_SIZE] = {};
  std::exception_ptr abandoned_;
  bool headDone_ = false;
  HttpHead head_;
  std::string pending_;
  Clock::time_point lastProgress_;
};

}  // namespace

HttpHead httpGet(const HttpSetup& setup, const HttpRequest& request, const HttpReceiver& receiver) {
  Transfer transfer(setup, request, receiver);
  return transfer.run();
}

HttpFailure httpFailure(const HttpError& error) noexcept {
  switch (static_cast<CURLcode>(error.code())) {
    case CURLE_COULDNT_CONNECT:
      return HttpFailure::unreachable;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::nameNotFound;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::timedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpFailure::insecure;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return HttpFailure::connectionLost;
    default:
      return HttpFailure::other;
  }
}

}  // namespace brisvale::platform
