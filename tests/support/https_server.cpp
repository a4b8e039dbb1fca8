#include "support/https_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace brisvale::testing {

namespace {

constexpr std::size_t kWriteSize = std::size_t{64} << 10;

}  // namespace

HttpsServer::HttpsServer(const std::string& certificateHost) {
  TlsIdentity identity = serverIdentity(certificateHost);
  server_ = std::make_unique<httplib::SSLServer>(identity.certificate.get(), identity.key.get());
  if (!server_->is_valid()) {
    throw std::runtime_error("test HTTPS server: bad certificate");
  }
  // Small answers go out in several writes; with Nagle's algorithm each would wait for the
  // client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("test HTTPS server: cannot bind to loopback");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the server runs.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  server_->stop();
  thread_.join();
}

void HttpsServer::serve(const std::string& path, Reply reply) {
  std::vector<Reply> replies;
  replies.push_back(std::move(reply));
  serveInTurn(path, std::move(replies));
}

void HttpsServer::serveInTurn(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  Route& route = routes_[path];
  route.replies.clear();
  for (Reply& reply : replies) {
    route.replies.push_back(std::make_shared<const Reply>(std::move(reply)));
  }
  route.turn = 0;
}

platform::HttpSetup HttpsServer::setup() const {
  platform::HttpSetup setup;
  setup.extraCAFile = testCAFile();
  setup.connectTo = {"cdn.brisvale.test:443:127.0.0.1:" + std::to_string(port_)};
  setup.manifestIdleTimeout = std::chrono::seconds(10);
  setup.downloadIdleTimeout = std::chrono::seconds(10);
  setup.downloadTimeout = std::chrono::seconds(60);
  setup.rangeRetryPause = std::chrono::milliseconds(20);
  return setup;
}

int HttpsServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = routes_.find(path);
  return found == routes_.end() ? 0 : found->second.requests;
}

std::string HttpsServer::lastHeader(const std::string& path, const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto found = routes_.find(path);
  if (found == routes_.end()) {
    return {};
  }
  auto header = found->second.lastHeaders.find(name);
  return header == found->second.lastHeaders.end() ? std::string() : header->second;
}

std::uint64_t HttpsServer::bytesSent(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = routes_.find(path);
  return found == routes_.end() ? 0 : found->second.bytesSent;
}

void HttpsServer::count(const std::string& path, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  routes_[path].bytesSent += bytes;
}

bool HttpsServer::waitForStop(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return stopped_.wait_for(lock, pause, [&] { return stopping_; });
}

bool HttpsServer::answerRange(const Reply& reply, const std::string& path,
                              const httplib::Request& request, httplib::Response& response) {
  // httplib cuts the body of a sized reply to the range itself and names it in a
  // Content-Range, whatever the status; a chunked reply it leaves as it is, so the answers
  // here are chunked and say exactly what the test wants.
  const std::string header = request.get_header_value("Range");
  // A reply scripted to misbehave answers a range request as it answers any other.
  if (header.empty() || reply.status != 200 || reply.stallBeforeHead || reply.stallAfterBody ||
      reply.endless || reply.announcedLength ||
      (reply.drip.count() > 0 && reply.ranges != RangeAnswer::dripped) || reply.pause.count() > 0) {
    return false;
  }
  unsigned long long first = 0;
  unsigned long long last = 0;
  int used = 0;
  if (std::sscanf(header.c_str(), "bytes=%llu-%llu%n", &first, &last, &used) != 2 ||
      static_cast<std::size_t>(used) != header.size() || last < first) {
    ADD_FAILURE() << "range request not of one single range: " << header;
    response.status = 400;
    return true;
  }
  if (last >= reply.body.size()) {
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + std::to_string(reply.body.size()));
    return true;
  }
  std::uint64_t total = reply.body.size();
  std::string bytes;
  std::string contentRange;
  int status = 206;
  switch (reply.ranges) {
    case RangeAnswer::ignored:
      status = reply.status;
      bytes = reply.body;
      break;
    case RangeAnswer::honest:
    case RangeAnswer::otherTotal:
    case RangeAnswer::stalled:
    case RangeAnswer::dripped:
    case RangeAnswer::reset:
    case RangeAnswer::shortBody:
    case RangeAnswer::longBody:
      bytes = reply.body.substr(first, last - first + 1);
      total += reply.ranges == RangeAnswer::otherTotal ? 1 : 0;
      contentRange = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                     std::to_string(total);
      break;
    case RangeAnswer::shifted:
      bytes = reply.body.substr(first + 1, last - first + 1);
      contentRange = "bytes " + std::to_string(first + 1) + "-" +
                     std::to_string(first + bytes.size()) + "/" + std::to_string(total);
      break;
    case RangeAnswer::multipart:
      bytes = "--part\r\nContent-Type: application/zip\r\nContent-Range: bytes " +
              std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total) +
              "\r\n\r\n" + reply.body.substr(first, last - first + 1) + "\r\n--part--\r\n";
      break;
  }
  response.status = status;
  for (const auto& [name, value] : reply.headers) {
    response.set_header(name, value);
  }
  if (!contentRange.empty()) {
    response.set_header("Content-Range", contentRange);
  }
  const char* type = reply.ranges == RangeAnswer::multipart ? "multipart/byteranges; boundary=part"
                                                            : "application/octet-stream";
  // Where the misbehaving answers stop sending what was asked.
  std::size_t end = bytes.size();
  const RangeAnswer answer = reply.ranges;
  if (answer == RangeAnswer::stalled || answer == RangeAnswer::reset) {
    end = bytes.size() / 2;
  } else if (answer == RangeAnswer::shortBody) {
    end = bytes.size() > 100 ? bytes.size() - 100 : bytes.size() - 1;
    bytes.resize(end);
  } else if (answer == RangeAnswer::longBody) {
    bytes += reply.body.substr(0, 100);
    end = bytes.size();
  }
  const std::chrono::milliseconds drip = answer != RangeAnswer::dripped
                                             ? std::chrono::milliseconds(0)
                                         : reply.drip.count() > 0 ? reply.drip
                                                                  : std::chrono::milliseconds(100);
  auto body = std::make_shared<const std::string>(std::move(bytes));
  auto sent = std::make_shared<std::size_t>(0);
  response.set_chunked_content_provider(
      type, [this, body, sent, path, end, answer, drip](std::size_t, httplib::DataSink& sink) {
        if (*sent >= end && answer == RangeAnswer::stalled) {
          while (!waitForStop(std::chrono::milliseconds(50))) {
            if (!sink.is_writable()) {
              return false;
            }
          }
          return false;
        }
        if (*sent >= end && answer == RangeAnswer::reset) {
          return false;
        }
        if (*sent >= body->size()) {
          sink.done();
          return true;
        }
        std::size_t size = std::min(kWriteSize, end - *sent);
        if (drip.count() > 0) {
          if (waitForStop(drip)) {
            return false;
          }
          size = 1;
        }
        if (!sink.write(body->data() + *sent, size)) {
          return false;
        }
        *sent += size;
        count(path, size);
        return true;
      });
  return true;
}

void HttpsServer::handle(const httplib::Request& request, httplib::Response& response) {
  std::shared_ptr<const Reply> reply;
  {
    std::lock_guard lock(mutex_);
    auto found = routes_.find(request.path);
    if (found == routes_.end() || found->second.replies.empty()) {
      ADD_FAILURE() << "unexpected request for " << request.path;
      response.status = 404;
      return;
    }
    Route& route = found->second;
    reply = route.replies[std::min(route.turn++, route.replies.size() - 1)];
    ++route.requests;
    route.lastHeaders.clear();
    for (const auto& [name, value] : request.headers) {
      route.lastHeaders.emplace(name, value);
    }
  }
  const std::string path = request.path;
  if (answerRange(*reply, path, request, response)) {
    return;
  }

  if (reply->stallBeforeHead) {
    while (!waitForStop(std::chrono::hours(1))) {
    }
    response.status = 503;
    return;
  }
  if (reply->pause.count() > 0 && waitForStop(reply->pause)) {
    response.status = 503;
    return;
  }
  response.status = reply->status;
  for (const auto& [name, value] : reply->headers) {
    response.set_header(name, value);
  }

  if (reply->endless) {
    response.set_chunked_content_provider(
        "application/octet-stream", [this, reply, path](std::size_t, httplib::DataSink& sink) {
          if (waitForStop(std::chrono::milliseconds(0)) ||
              !sink.write(reply->body.data(), reply->body.size())) {
            return false;
          }
          count(path, reply->body.size());
          return true;
        });
    return;
  }

  // Sends the next part of the body; false once it is all out or the client has gone.
  auto sent = std::make_shared<std::size_t>(0);
  auto sendMore = [this, reply, path, sent](httplib::DataSink& sink) {
    const std::string& body = reply->body;
    if (*sent >= body.size()) {
      return false;
    }
    std::size_t size = std::min(kWriteSize, body.size() - *sent);
    if (reply->drip.count() > 0) {
      if (waitForStop(reply->drip)) {
        return false;
      }
      size = 1;
    }
    if (!sink.write(body.data() + *sent, size)) {
      return false;
    }
    *sent += size;
    count(path, size);
    return true;
  };

  if (reply->stallAfterBody) {
    // Chunked, so the client cannot tell that the body is over and waits for more.
    response.set_chunked_content_provider("application/octet-stream",
                                          [this, sendMore](std::size_t, httplib::DataSink& sink) {
                                            if (sendMore(sink)) {
                                              return true;
                                            }
                                            while (!waitForStop(std::chrono::hours(1))) {
                                            }
                                            return false;
                                          });
    return;
  }
  std::uint64_t length = reply->announcedLength.value_or(reply->body.size());
  if (length == 0) {
    return;
  }
  // With fewer bytes than announced, returning false closes the connection.
  response.set_content_provider(
      static_cast<std::size_t>(length), "application/octet-stream",
      [sendMore](std::size_t, std::size_t, httplib::DataSink& sink) { return sendMore(sink); });
}

}  // namespace brisvale::testing
