#include "manifest/release.hpp"

#include <gtest/gtest.h>

namespace brisvale {
namespace {

using nlohmann::json;

// A release without the optional members; `extra` is spliced into the object.
std::string releaseText(const std::string& extra = "", const std::string& build = "7") {
  return R"({"schema":1,"platform":"macos-arm64","build":)" + build +
         R"(,"version":"0.7","available":false,"expires_at":"2030-01-01T00:00:00.000Z","notes":"n")" +
         extra + "}";
}

TEST(ReleaseReadingTest, OptionalMembersMissingOrNullReadAsAbsent) {
  Release plain = decodeRelease(releaseText());
  Release nulls = decodeRelease(
      releaseText(R"(,"url":null,"sha256":null,"bytes":null,"unpacked_bytes":null,"entry":null)"));
  EXPECT_EQ(plain, nulls);
  EXPECT_FALSE(plain.url || plain.sha256 || plain.bytes || plain.unpacked_bytes || plain.entry);
  EXPECT_EQ(plain.build, 7);
  EXPECT_EQ(plain.notes, "n");
}

TEST(ReleaseReadingTest, AllMembersRead) {
  Release release = decodeRelease(releaseText(
      R"(,"url":"https://h/x.zip","sha256":"ab","bytes":0,"unpacked_bytes":9,"entry":"NewGame.app","extra":[1,{"a":null}])"));
  EXPECT_EQ(release.url, "https://h/x.zip");
  EXPECT_EQ(release.sha256, "ab");
  EXPECT_EQ(release.bytes, 0);  // judged later, not here
  EXPECT_EQ(release.unpacked_bytes, 9);
  EXPECT_EQ(release.entry, "NewGame.app");
}

TEST(ReleaseReadingTest, IntegerRange) {
  EXPECT_EQ(decodeRelease(releaseText("", "9223372036854775807")).build, INT64_MAX);
  EXPECT_EQ(decodeRelease(releaseText("", "-9223372036854775808")).build, INT64_MIN);
  EXPECT_EQ(decodeRelease(releaseText("", "-0")).build, 0);
}

struct BadDocument {
  const char* what;
  std::string text;
  enum { parse, type, range } error;
};

class ReleaseRefusedTest : public ::testing::TestWithParam<BadDocument> {};

TEST_P(ReleaseRefusedTest, FailsWithTheJsonLibrarysOwnError) {
  const BadDocument& bad = GetParam();
  try {
    decodeRelease(bad.text);
    FAIL() << "decoded";
  } catch (const json::parse_error&) {
    EXPECT_EQ(bad.error, BadDocument::parse);
  } catch (const json::type_error&) {
    EXPECT_EQ(bad.error, BadDocument::type);
  } catch (const json::out_of_range&) {
    EXPECT_EQ(bad.error, BadDocument::range);
  }
}

const std::string kNoNotes =
    R"({"schema":1,"platform":"macos-arm64","build":7,"version":"0.7","available":false,"expires_at":"2030-01-01T00:00:00.000Z")";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseRefusedTest,
    ::testing::Values(
        BadDocument{"empty", "", BadDocument::parse},
        BadDocument{"not json", "release", BadDocument::parse},
        BadDocument{"trailing garbage", releaseText() + "x", BadDocument::parse},
        BadDocument{"array", "[]", BadDocument::type},
        BadDocument{"notes missing", kNoNotes + "}", BadDocument::range},
        BadDocument{"notes null", kNoNotes + R"(,"notes":null})", BadDocument::type},
        BadDocument{"key in other case", kNoNotes + R"(,"Notes":"n"})", BadDocument::range},
        BadDocument{
            "key without underscore",
            R"({"schema":1,"platform":"macos-arm64","build":7,"version":"0.7","available":false,"expiresat":"x","notes":"n"})",
            BadDocument::range},
        BadDocument{"build fraction", releaseText("", "7.5"), BadDocument::type},
        BadDocument{"build zero fraction", releaseText("", "7.0"), BadDocument::type},
        BadDocument{"build exponent", releaseText("", "1e3"), BadDocument::type},
        BadDocument{"build string", releaseText("", "\"7\""), BadDocument::type},
        BadDocument{"build above int64", releaseText("", "9223372036854775808"),
                    BadDocument::range},
        BadDocument{"build above uint64", releaseText("", "18446744073709551616"),
                    BadDocument::type},
        BadDocument{"bytes string", releaseText(R"(,"bytes":"10")"), BadDocument::type},
        BadDocument{"url number", releaseText(R"(,"url":5)"), BadDocument::type},
        BadDocument{"delta not an object", releaseText(R"(,"delta":[1])"), BadDocument::type},
        BadDocument{"delta without its version", releaseText(R"(,"delta":{"bytes":1})"),
                    BadDocument::range},
        BadDocument{
            "delta version 1 without its hash",
            releaseText(R"(,"delta":{"v":1,"bytes":9,"chunk_min":1,"chunk_avg":2,"chunk_max":3})"),
            BadDocument::range},
        BadDocument{
            "delta version 1 with a size as text",
            releaseText(
                R"(,"delta":{"v":1,"bytes":"9","sha256":"a","chunk_min":1,"chunk_avg":2,"chunk_max":3})"),
            BadDocument::type},
        BadDocument{
            "available string",
            R"({"schema":1,"platform":"p","build":1,"version":"v","available":"true","expires_at":"x","notes":"n"})",
            BadDocument::type}),
    [](const auto& test) {
      std::string name = test.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
          c = '_';
        }
      }
      return name;
    });

TEST(ReleaseReadingTest, DeltaOfVersionOneIsReadAnyOtherIsAbsent) {
  const std::string delta =
      R"("bytes":4096,"sha256":"ab","chunk_min":16384,"chunk_avg":65536,"chunk_max":262144})";
  Release release = decodeRelease(releaseText(R"(,"delta":{"v":1,)" + delta));
  EXPECT_EQ(release.delta, (PackageDelta{4096, "ab", 16384, 65536, 262144}));
  EXPECT_EQ(decodeRelease(toJson(release).dump()), release);

  EXPECT_FALSE(decodeRelease(releaseText(R"(,"delta":{"v":2,)" + delta)).delta);
  // A later version may change anything but its number.
  EXPECT_FALSE(decodeRelease(releaseText(R"(,"delta":{"v":2,"chunks":"elsewhere"})")).delta);
  EXPECT_FALSE(decodeRelease(releaseText(R"(,"delta":null)")).delta);
}

TEST(EnvelopeReadingTest, RequiredMembersAndExtras) {
  Envelope envelope = decodeEnvelope(R"({"signature":"cw==","payload":"cA==","x":1})");
  EXPECT_EQ(envelope, (Envelope{"cA==", "cw=="}));
  EXPECT_THROW(decodeEnvelope(R"({"payload":"cA=="})"), json::out_of_range);
  EXPECT_THROW(decodeEnvelope(R"({"payload":"cA==","signature":null})"), json::type_error);
  EXPECT_THROW(decodeEnvelope(R"({"payload":1,"signature":"cw=="})"), json::type_error);
}

TEST(ReleaseWritingTest, LeavesOutAbsentMembersAndRoundTrips) {
  Release release = decodeRelease(releaseText(R"(,"url":"https://h/x.zip","bytes":3)"));
  auto written = toJson(release);
  EXPECT_FALSE(written.contains("entry"));
  EXPECT_FALSE(written.contains("sha256"));
  EXPECT_EQ(written["bytes"], 3);
  EXPECT_EQ(decodeRelease(written.dump()), release);
  EXPECT_EQ(written.begin().key(), "schema");  // the record's order
}

}  // namespace
}  // namespace brisvale
