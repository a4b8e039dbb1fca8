#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/http.hpp"
#include "support/https_server.hpp"
#include "support/support.hpp"

namespace brisvale {
namespace {

using ::testing::HasSubstr;
using testing::HttpsServer;
using testing::randomBytes;
using testing::RangeAnswer;
using testing::Reply;

const std::string kPath = "/releases/packages/build-7.zip";
const std::string kURL = "https://cdn.brisvale.test" + kPath;

class RangeFetchTest : public ::testing::Test {
 protected:
  // Fetches `ranges` of kPath into `received` (the body's size, zeros where nothing came).
  void fetch(const std::vector<platform::ByteRange>& ranges, std::size_t connections = 4) {
    received.assign(body.size(), '\0');
    done.clear();
    platform::RangeRequest request{
        .url = kURL,
        .total = static_cast<std::int64_t>(body.size()),
        .ranges = ranges,
        .connections = connections,
        .idleTimeout = std::chrono::seconds(10),
    };
    platform::RangeReceiver receiver{
        .body =
            [&](std::size_t index, std::int64_t offset, std::string_view bytes) {
              ASSERT_LT(index, ranges.size());
              ASSERT_GE(offset, ranges[index].offset);
              ASSERT_LE(offset + static_cast<std::int64_t>(bytes.size()),
                        ranges[index].offset + ranges[index].length);
              std::memcpy(received.data() + offset, bytes.data(), bytes.size());
              ++pieces;
            },
        .done = [&](std::size_t index) { done.push_back(index); },
    };
    platform::httpGetRanges(server.setup(), request, receiver);
  }

  HttpsServer server;
  std::string body = randomBytes(6 << 20, 0);
  std::string received;
  std::vector<std::size_t> done;
  int pieces = 0;
};

TEST_F(RangeFetchTest, FetchesEveryRangeOverAFewConnections) {
  server.serve(kPath, Reply{.body = body});
  std::vector<platform::ByteRange> ranges;
  std::string expected(body.size(), '\0');
  for (std::int64_t offset = 1; offset + 300'000 < static_cast<std::int64_t>(body.size());
       offset += 310'000 + offset % 7919) {
    ranges.push_back({offset, 1 + offset % 290'000});
    std::memcpy(expected.data() + offset, body.data() + offset,
                static_cast<std::size_t>(ranges.back().length));
  }
  ranges.push_back({static_cast<std::int64_t>(body.size()) - 1, 1});
  expected.back() = body.back();
  fetch(ranges);
  EXPECT_EQ(received, expected);
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done.size(), ranges.size());
  EXPECT_EQ(std::adjacent_find(done.begin(), done.end()), done.end());
  EXPECT_EQ(server.requests(kPath), static_cast<int>(ranges.size()));
  EXPECT_EQ(server.lastHeader(kPath, "Range").rfind("bytes=", 0), 0u);

  // One connection takes them one after the other, in the order given.
  fetch(ranges, 1);
  EXPECT_EQ(received, expected);
  std::vector<std::size_t> inOrder(ranges.size());
  std::iota(inOrder.begin(), inOrder.end(), 0);
  EXPECT_EQ(done, inOrder);
}

TEST_F(RangeFetchTest, AnythingButTheExactRangeIsAbandonedBeforeItsBody) {
  struct Case {
    const char* what;
    Reply reply;
    const char* says;
  };
  const std::vector<Case> cases{
      {"a server without ranges", Reply{.body = body, .ranges = RangeAnswer::ignored},
       "answered 200"},
      {"a multipart answer", Reply{.body = body, .ranges = RangeAnswer::multipart},
       "Content-Range \"\""},
      {"another range", Reply{.body = body, .ranges = RangeAnswer::shifted}, "Content-Range"},
      {"another total", Reply{.body = body, .ranges = RangeAnswer::otherTotal}, "Content-Range"},
      {"not found", Reply{.status = 404}, "answered 404"},
      {"a redirect", Reply::redirect(302, kURL), "answered 302"},
  };
  for (const Case& c : cases) {
    server.serve(kPath, c.reply);
    pieces = 0;
    EXPECT_THAT(
        [&] {
          fetch({{1000, 5000}, {2 << 20, 1 << 20}});
        },
        ::testing::ThrowsMessage<platform::RangeRefused>(HasSubstr(c.says)))
        << c.what;
    EXPECT_EQ(pieces, 0) << c.what;
  }
}

TEST_F(RangeFetchTest, AReceiverThatThrowsStopsEveryTransfer) {
  server.serve(kPath, Reply{.body = body});
  platform::RangeRequest request{.url = kURL,
                                 .total = static_cast<std::int64_t>(body.size()),
                                 .ranges = {{0, 1 << 20}, {2 << 20, 1 << 20}, {4 << 20, 1 << 20}}};
  int calls = 0;
  platform::RangeReceiver receiver{.body = [&](std::size_t, std::int64_t, std::string_view) {
    ++calls;
    throw std::runtime_error("disk full");
  }};
  EXPECT_THAT([&] { platform::httpGetRanges(server.setup(), request, receiver); },
              ::testing::ThrowsMessage<std::runtime_error>("disk full"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace brisvale
