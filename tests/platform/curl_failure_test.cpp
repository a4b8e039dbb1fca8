// The HTTP unit's own test of how the client's codes read for a player; the only test that
// names libcurl, since the mapping is the libcurl side's.
#include "platform/curl_failure.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace brisvale::platform {
namespace {

TEST(CurlFailureTest, EachTransportCodeReadsAsItsKind) {
  struct Case {
    CURLcode code;
    HttpFailure failure;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, HttpFailure::unreachable},
      {CURLE_COULDNT_RESOLVE_HOST, HttpFailure::nameNotFound},
      {CURLE_COULDNT_RESOLVE_PROXY, HttpFailure::nameNotFound},
      {CURLE_OPERATION_TIMEDOUT, HttpFailure::timedOut},
      {CURLE_SSL_CONNECT_ERROR, HttpFailure::insecure},
      {CURLE_PEER_FAILED_VERIFICATION, HttpFailure::insecure},
      {CURLE_SSL_CACERT_BADFILE, HttpFailure::insecure},
      {CURLE_RECV_ERROR, HttpFailure::connectionLost},
      {CURLE_SEND_ERROR, HttpFailure::connectionLost},
      {CURLE_PARTIAL_FILE, HttpFailure::connectionLost},
      {CURLE_GOT_NOTHING, HttpFailure::connectionLost},
      {CURLE_HTTP2_STREAM, HttpFailure::connectionLost},
      {CURLE_OUT_OF_MEMORY, HttpFailure::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(curlFailure(c.code), c.failure) << curl_easy_strerror(c.code);
  }
}

}  // namespace
}  // namespace brisvale::platform
