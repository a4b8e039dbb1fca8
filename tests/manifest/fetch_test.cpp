#include "manifest/fetch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <system_error>
#include <thread>

#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "support/https_server.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpsServer;
using testing::Reply;
using testing::testPublisher;
using ::testing::ThrowsMessage;

using Clock = std::chrono::steady_clock;

TEST(ManifestURLTest, OnlyAPlainHostFormsTheURL) {
  EXPECT_EQ(manifestURL("cdn.brisvale.test"),
            "https://cdn.brisvale.test/releases/preview/macos-arm64.json");
  // Each entry would put something other than a bare host name into the URL: nothing, a port, user
  // info, a path, a query, a fragment or a space.
  for (const char* host :
       {"", "cdn.brisvale.test:8443", "user@cdn.brisvale.test", "cdn.brisvale.test/x",
        "cdn.brisvale.test?x", "cdn.brisvale.test#x", "cdn brisvale.test"}) {
    EXPECT_EQ(manifestURL(host), std::nullopt) << host;
  }
}

class FetchManifestTest : public ::testing::Test {
 protected:
  std::string fetch() { return fetchManifest(testPublisher(), server.setup()); }

  HttpsServer server;
  const std::string path = kManifestPath;
};

TEST_F(FetchManifestTest, ReturnsTheBodyAsReceivedAndBypassesCaches) {
  std::string body(kLargestManifest + 1, '\0');
  // 7 is odd, so i * 7 modulo 256 runs through all 256 byte values before repeating. A NUL or a
  // line ending that was dropped or converted would show in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>(i * 7);
  }
  // One byte too many is still gathered whole: refusing it is the verification's job.
  server.serve(path, Reply{.body = body});
  EXPECT_EQ(fetch(), body);
  EXPECT_EQ(server.lastHeader(path, "Cache-Control"), "no-cache");

  // An empty 200 is not a failure at this level; the caller gets an empty string and the JSON
  // parser refuses it later.
  server.serve(path, Reply{.body = ""});
  EXPECT_EQ(fetch(), "");
}

TEST_F(FetchManifestTest, ABodyIsGatheredWholeUpToOneByteBeyondTheBound) {
  // However the body arrives in pieces, one byte past the bound is still returned for the
  // verification to refuse, and a second one stops the fetch.
  struct Case {
    std::size_t length;
    bool returned;
  };
  for (const Case& c :
       {Case{1, true}, Case{kLargestManifest, true}, Case{kLargestManifest + 1, true},
        Case{kLargestManifest + 2, false}, Case{kLargestManifest + 3, false}, Case{76384, false}}) {
    SCOPED_TRACE(c.length);
    const std::string body(c.length, 'b');
    server.serve(path, Reply{.body = body});
    if (c.returned) {
      EXPECT_EQ(fetch(), body);
    } else {
      EXPECT_THAT([&] { fetch(); },
                  ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::manifestTooLarge)));
    }
  }
}

TEST_F(FetchManifestTest, StopsReadingABodyThatOutgrowsTheBound) {
  const std::string megabyte(1 << 20, 'x');
  server.serve(path, Reply{.body = std::string(kLargestManifest + 2, 'x')});
  EXPECT_THAT([&] { fetch(); },
              ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::manifestTooLarge)));

  // Without end: only stopping early can end this fetch.
  server.serve(path, Reply{.body = megabyte, .endless = true});
  EXPECT_THAT([&] { fetch(); },
              ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::manifestTooLarge)));

  const std::string large(64 << 20, 'x');
  server.serve(path, Reply{.body = large});
  EXPECT_THAT([&] { fetch(); },
              ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::manifestTooLarge)));
  // What the server got out before the client hung up includes what socket buffers held.
  EXPECT_LT(server.bytesSent(path), large.size() / 4);
}

TEST_F(FetchManifestTest, RefusesEveryAnswerButAPlain200BeforeReadingItsBody) {
  const std::string manifestURL = *brisvale::manifestURL(testing::kTestHost);
  const std::string otherPath = "/releases/preview/other.json";
  server.serve(otherPath, Reply{.body = "{}"});
  const std::string endless(64 << 10, 'x');
  const Reply replies[] = {
      Reply{.status = 304},
      Reply{.status = 404, .body = "not here"},
      Reply{.status = 500, .body = endless, .endless = true},
      Reply{.status = 204},
      Reply{.status = 203, .body = "{}"},
      Reply::redirect(301, "https://other.brisvale.test/"),
      Reply::redirect(302, "https://cdn.brisvale.test" + otherPath),
      Reply::redirect(302, manifestURL),
      Reply::redirect(307, manifestURL),
  };
  for (const Reply& reply : replies) {
    server.serve(path, reply);
    EXPECT_THAT([&] { fetch(); },
                ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::updateUnavailable)))
        << reply.status;
  }
  EXPECT_EQ(server.requests(otherPath), 0);
  EXPECT_EQ(server.requests(path), static_cast<int>(std::size(replies)));
}

TEST_F(FetchManifestTest, SendsNoRequestWhenTheHostFormsNoURL) {
  server.serve(path, Reply{.body = "{}"});
  Publisher publisher = testPublisher();
  publisher.host = "cdn.brisvale.test:443";
  EXPECT_THAT([&] { fetchManifest(publisher, server.setup()); },
              ThrowsMessage<UpdateFailure>(failureMessage(FailureKind::updateUnavailable)));
  EXPECT_EQ(server.requests(path), 0);
}

// The HTTP client's own description reaches the caller unchanged: its name for the failure,
// then its detail.
void expectTransportFailure(const std::function<void()>& action, platform::HttpFailure failure,
                            const std::string& detail) {
  try {
    action();
    ADD_FAILURE() << "no failure";
  } catch (const platform::HttpError& error) {
    EXPECT_EQ(error.failure(), failure) << error.what();
    const std::string what = error.what();
    const std::size_t colon = what.find(": ");
    ASSERT_NE(colon, std::string::npos) << what;
    EXPECT_GT(colon, 0u) << what;
    EXPECT_THAT(what.substr(colon + 2), HasSubstr(detail));
  }
}

TEST(FetchManifestTlsTest, RefusesAServerItCannotTrust) {
  HttpsServer otherName("www.brisvale.test");
  otherName.serve(kManifestPath, Reply{.body = "{}"});
  expectTransportFailure([&] { fetchManifest(testPublisher(), otherName.setup()); },
                         platform::HttpFailure::insecure,
                         "no alternative certificate subject name matches target host name "
                         "'cdn.brisvale.test'");

  HttpsServer server;
  platform::HttpSetup untrusted = server.setup();
  untrusted.extraCAFile.clear();
  server.serve(kManifestPath, Reply{.body = "{}"});
  expectTransportFailure([&] { fetchManifest(testPublisher(), untrusted); },
                         platform::HttpFailure::insecure, "unable to get local issuer certificate");
  EXPECT_EQ(server.requests(kManifestPath), 0);
}

// A program builds its extra CA in as PEM text: trusted as the file is, and text that holds
// no certificate, or a broken one, trusts nothing.
TEST(FetchManifestTlsTest, TrustsTheCertificatesOfBuiltInPemText) {
  HttpsServer server;
  server.serve(kManifestPath, Reply{.body = "{}"});
  const std::string pem = testing::readFile(server.setup().extraCAFile);
  auto withPem = [&](const std::string& text) {
    platform::HttpSetup setup = server.setup();
    setup.extraCAFile.clear();
    setup.extraCAPem = text;
    return setup;
  };
  EXPECT_EQ(fetchManifest(testPublisher(), withPem(pem)), "{}");
  const std::string broken = pem.substr(0, pem.size() / 2) + "-----END CERTIFICATE-----\n";
  for (const std::string& bad : {std::string("not a certificate\n"), broken}) {
    try {
      fetchManifest(testPublisher(), withPem(bad));
      ADD_FAILURE() << bad << ": no failure";
    } catch (const platform::HttpError& error) {
      EXPECT_EQ(error.failure(), platform::HttpFailure::insecure) << error.what();
    }
  }
  EXPECT_EQ(server.requests(kManifestPath), 1);
}

// The HTTP unit names what went wrong in the player's terms, whatever its client calls it.
TEST(FetchManifestTlsTest, ATransportFailureCarriesItsKind) {
  HttpsServer server;
  server.serve(kManifestPath, Reply{.body = "{}"});
  struct Case {
    const char* name;
    platform::HttpSetup setup;
    platform::HttpFailure failure;
  };
  platform::HttpSetup refused = server.setup();
  // Port 9 (discard) has no listener here; the connection is refused at once.
  refused.connectTo = {std::string(testing::kTestHost) + ":443:127.0.0.1:9"};
  platform::HttpSetup noCAFile = server.setup();
  noCAFile.extraCAFile = server.setup().extraCAFile.string() + ".missing";
  for (const Case& c : {Case{"connection refused", refused, platform::HttpFailure::unreachable},
                        Case{"CA file unreadable", noCAFile, platform::HttpFailure::insecure}}) {
    try {
      fetchManifest(testPublisher(), c.setup);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const platform::HttpError& error) {
      EXPECT_EQ(error.failure(), c.failure) << c.name << ": " << error.what();
    }
  }
  EXPECT_EQ(server.requests(kManifestPath), 0);
}

TEST_F(FetchManifestTest, FailsSoonAfterTheIdleTimeOutAndNotBefore) {
  platform::HttpSetup setup = server.setup();
  setup.manifestIdleTimeout = 1s;

  // Bytes that keep coming, however slowly, keep the request alive past the time-out.
  server.serve(path, Reply{.body = "0123456789ab", .drip = 100ms});
  auto start = Clock::now();
  EXPECT_EQ(fetchManifest(testPublisher(), setup), "0123456789ab");
  EXPECT_GT(Clock::now() - start, 1s);

  // A server that takes the request and never answers.
  server.serve(path, Reply{.stallBeforeHead = true});
  start = Clock::now();
  expectTransportFailure([&] { fetchManifest(testPublisher(), setup); },
                         platform::HttpFailure::timedOut, "1000 milliseconds");
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 1800ms);
}

TEST_F(FetchManifestTest, AServerDrippingBytesFailsAtTheOverallLimit) {
  platform::HttpSetup setup = server.setup();
  setup.manifestTimeout = 800ms;
  // Each byte comes well within the idle limit; only the limit on the whole request ends it.
  server.serve(path, Reply{.body = std::string(100, 'x'), .drip = 50ms});
  auto start = Clock::now();
  expectTransportFailure([&] { fetchManifest(testPublisher(), setup); },
                         platform::HttpFailure::timedOut, "Operation timed out after");
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 800ms);
  EXPECT_LT(waited, 1500ms);
}

// The code of the system error `action` throws, given a token that is stopped `after` it
// began; without `after`, one stopped before.
std::error_code cancelledCode(const std::function<void(std::stop_token)>& action,
                              std::optional<std::chrono::milliseconds> after = std::nullopt) {
  // Declared before the thread: locals are destroyed in reverse order, so the jthread joins while
  // the source it refers to still exists.
  std::stop_source source;
  std::jthread stopper;
  if (after) {
    stopper = std::jthread([&source, pause = *after] {
      std::this_thread::sleep_for(pause);
      source.request_stop();
    });
  } else {
    source.request_stop();
  }
  try {
    action(source.get_token());
  } catch (const std::system_error& error) {
    return error.code();
  }
  // An action that returns normally gives the empty code, which does not equal operation_canceled.
  return {};
}

TEST_F(FetchManifestTest, AStopRequestAbandonsTheRequestAtOnce) {
  auto fetchUntil = [&](std::stop_token stop) {
    fetchManifest(testPublisher(), server.setup(), std::move(stop));
  };
  // The stop has to be noticed in three states: before any answer, in a body that has stalled, and
  // in one that keeps trickling for about 20 s (1000 bytes, 20 ms apart).
  const Reply replies[] = {
      Reply{.stallBeforeHead = true},
      Reply{.body = "{\"payload\"", .stallAfterBody = true},
      Reply{.body = std::string(1000, 'x'), .drip = 20ms},
  };
  for (const Reply& reply : replies) {
    server.serve(path, reply);
    auto start = Clock::now();
    EXPECT_EQ(cancelledCode(fetchUntil, 300ms), std::errc::operation_canceled);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 800ms);
  }

  // Stopped before it began: nothing is sent.
  server.serve(path, Reply{.body = "{}"});
  // The replies above were counted on the same path, so the count is compared with this value and
  // not with 0.
  int before = server.requests(path);
  EXPECT_EQ(cancelledCode(fetchUntil), std::errc::operation_canceled);
  EXPECT_EQ(server.requests(path), before);
}

}  // namespace
}  // namespace brisvale
