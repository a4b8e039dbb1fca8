#include "manifest/fetch.hpp"

#include <boost/url/parse.hpp>
#include <utility>

#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"

namespace brisvale {

std::optional<std::string> manifestURL(std::string_view host, std::string_view path) {
  std::string text = "https://" + std::string(host) + std::string(path);
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    return std::nullopt;
  }
  const boost::urls::url_view& url = *parsed;
  if (host.empty() || url.encoded_host() != host || url.has_port() || url.has_userinfo() ||
      !path.starts_with('/') || url.encoded_path() != path) {
    return std::nullopt;
  }
  return text;
}

namespace {

// Adds the next `piece` of a manifest body to `buffer`, byte by byte, testing before each
// byte whether more than kLargestManifest bytes are gathered already. Returns false when
// that stopped it: the buffer then holds kLargestManifest + 1 bytes, one more was taken
// and the rest must not be read. So a body one byte too long is gathered whole and refused
// by verifiedRelease, and no body costs more than one byte beyond that.
bool gatherManifestBytes(std::string& buffer, std::string_view piece) {
  constexpr std::size_t kFull = kLargestManifest + 1;
  std::size_t room = buffer.size() < kFull ? kFull - buffer.size() : 0;
  buffer.append(piece.substr(0, room));
  return piece.size() <= room;
}

}  // namespace

std::string fetchManifest(const Publisher& publisher, const platform::HttpSetup& http,
                          std::stop_token stop, const EventLog& events) {
  // A host that does not form the manifest URL is never asked: no request is sent.
  std::optional<std::string> url = manifestURL(publisher.host, publisher.platform.manifestPath);
  if (!url) {
    throw UpdateFailure(FailureKind::updateUnavailable);
  }
  return fetchManifestAt(*url, http, std::move(stop), events);
}

std::string fetchManifestAt(const std::string& url, const platform::HttpSetup& http,
                            std::stop_token stop, const EventLog& events) {
  platform::HttpRequest request{
      .url = url,
      .headers = {"Cache-Control: no-cache"},
      .idleTimeout = http.manifestIdleTimeout,
      .totalTimeout = http.manifestTimeout,
      .stop = std::move(stop),
  };
  std::string buffer;
  platform::HttpReceiver receiver{
      // Redirects are never followed, so an answer from another URL cannot arrive; the
      // test stays so that no client setting can make it arrive unnoticed.
      .head =
          [&](const platform::HttpHead& head) {
            events("check.manifest.answer", {{"status", head.status}});
            if (head.status != 200 || head.url != url) {
              throw UpdateFailure(FailureKind::updateUnavailable);
            }
          },
      .body =
          [&](std::string_view piece) {
            if (!gatherManifestBytes(buffer, piece)) {
              throw UpdateFailure(FailureKind::manifestTooLarge);
            }
          },
  };
  platform::httpGet(http, request, receiver);
  return buffer;
}

}  // namespace brisvale
