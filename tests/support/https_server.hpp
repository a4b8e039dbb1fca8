// An HTTPS server in the test process, on loopback, answering each path as the test
// scripted it. Requests for a path nobody scripted fail the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http.hpp"
#include "support/tls.hpp"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace brisvale::testing {

// How a request for a byte range is answered.
enum class RangeAnswer {
  // 206 with exactly the bytes of `body` asked for and their Content-Range, as a plain
  // static server answers.
  honest,
  // The whole reply as if no range had been asked, as from a server without ranges.
  ignored,
  // 206 with a multipart/byteranges body and no Content-Range of its own.
  multipart,
  // 206 with the bytes and Content-Range of the range one byte further on.
  shifted,
  // 206 with the bytes asked but a Content-Range naming a total one byte larger.
  otherTotal,
  // 206 and the right head, then the first half of the bytes asked, and then nothing while
  // the connection is held open.
  stalled,
  // 206 and the right head, then the bytes asked one at a time, `drip` (100 ms when zero)
  // before each.
  dripped,
  // 206 and the right head, then the first half of the bytes asked, and the connection
  // dropped.
  reset,
  // 206 and the right head, then the bytes asked but for their last 100 (all but one of
  // a range that short), or with 100 bytes more.
  shortBody,
  longBody,
};

// What the server answers on one path.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The Content-Length announced when it is to differ from the body's size. With fewer
  // bytes than announced, the connection is closed after the body.
  std::optional<std::uint64_t> announcedLength;
  // The body is sent again and again, chunked, until the client goes away.
  bool endless = false;
  // The request is taken and never answered.
  bool stallBeforeHead = false;
  // After the head and the body, the connection is held open without a byte more; the
  // body is sent chunked, so the client waits for the rest.
  bool stallAfterBody = false;
  // The body is sent one byte at a time with this pause before each.
  std::chrono::milliseconds drip{0};
  // The request is taken and answered after this pause.
  std::chrono::milliseconds pause{0};
  // A request with a single "Range: bytes=FIRST-LAST" header for a plain reply of status 200
  // is answered so, chunked, at full speed (a range beyond the body with 416). A reply that
  // stalls, pauses, drips, runs on or announces another length answers as for any request.
  RangeAnswer ranges = RangeAnswer::honest;

  static Reply redirect(int status, std::string location) {
    return Reply{.status = status, .headers = {{"Location", std::move(location)}}};
  }
};

class HttpsServer {
 public:
  // Serves with a certificate for `certificateHost`, issued by the test CA.
  explicit HttpsServer(const std::string& certificateHost = "cdn.brisvale.test");
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  // Releases every stalled answer first, so tear-down never waits on one.
  ~HttpsServer();

  void serve(const std::string& path, Reply reply);
  // The first request for `path` gets the first reply, the next the next, and every request
  // after the last gets the last one.
  void serveInTurn(const std::string& path, std::vector<Reply> replies);

  int port() const { return port_; }

  // The test CA trusted and the test host mapped to this server, with time-outs short
  // enough that a fault fails a test instead of hanging it.
  platform::HttpSetup setup() const;

  // How many requests came for `path`, and the headers of the last one.
  int requests(const std::string& path) const;
  std::string lastHeader(const std::string& path, const std::string& name) const;

  // Body bytes handed to the connection for `path`: what the client was sent, not what
  // it read.
  std::uint64_t bytesSent(const std::string& path) const;

 private:
  struct Route {
    std::vector<std::shared_ptr<const Reply>> replies;
    std::size_t turn = 0;
    int requests = 0;
    std::multimap<std::string, std::string> lastHeaders;
    std::uint64_t bytesSent = 0;
  };

  void handle(const httplib::Request& request, httplib::Response& response);
  void count(const std::string& path, std::size_t bytes);
  // Answers a range request; false when the reply does not answer ranges itself.
  bool answerRange(const Reply& reply, const std::string& path, const httplib::Request& request,
                   httplib::Response& response);
  // Waits until the server stops or `pause` has passed; true when stopping.
  bool waitForStop(std::chrono::milliseconds pause);

  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, Route> routes_;
};

}  // namespace brisvale::testing
