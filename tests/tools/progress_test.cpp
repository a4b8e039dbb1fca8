#include "tools/update/progress.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace brisvale::tools {
namespace {

using namespace std::chrono_literals;

TEST(ProgressTest, SizesAndTimes) {
  EXPECT_EQ(sizeText(0), "0 B");
  EXPECT_EQ(sizeText(1023), "1023 B");
  EXPECT_EQ(sizeText(std::int64_t{812} * 1024), "812 KiB");
  EXPECT_EQ(sizeText((std::int64_t{27} * 1024 + 50) * 1024), "27.0 MiB");
  EXPECT_EQ(sizeText(1342177280), "1.25 GiB");
  EXPECT_EQ(durationText(9s), "9 秒");
  EXPECT_EQ(durationText(125s), "2 分 05 秒");
  EXPECT_EQ(durationText(3780s), "1 小时 03 分");
}

// An install's reports, each at a time after the start.
struct Report {
  std::chrono::milliseconds at;
  const char* text;
  double fraction;
};

std::string printed(bool terminal, std::optional<std::int64_t> bytes,
                    const std::vector<Report>& reports) {
  std::ostringstream out;
  ProgressPrinter::Clock::time_point start{};
  ProgressPrinter::Clock::time_point now = start;
  ProgressPrinter printer(out, terminal, bytes, [&] { return now; });
  for (const Report& report : reports) {
    now = start + report.at;
    printer.report(report.text, report.fraction);
  }
  printer.finish();
  return out.str();
}

const std::int64_t kPackage = std::int64_t{20} * 1024 * 1024;  // 20.0 MiB

const std::vector<Report> kInstall = {
    {0ms, "下载新版本", 0.0},    {1000ms, "下载新版本", 0.25}, {1100ms, "下载新版本", 0.251},
    {2000ms, "下载新版本", 0.5}, {4000ms, "下载新版本", 1.0},  {4000ms, "校验并安装", 1.0},
    {5000ms, "安装完成", 1.0},
};

TEST(ProgressTest, ATerminalLineIsRedrawnInPlaceWithBytesSpeedAndTimeLeft) {
  const std::string clear = "\033[K";
  EXPECT_EQ(
      printed(true, kPackage, kInstall),
      "\r下载新版本 [                ]   0%" + clear +
          // moving now: bytes, and the speed measured over a second
          "\r下载新版本 [####            ]  25% 5.0 MiB / 20.0 MiB 5.0 MiB/s 剩余 3 秒" + clear +
          // 0.251 is the same percent a moment later: not redrawn
          "\r下载新版本 [########        ]  50% 10.0 MiB / 20.0 MiB 5.0 MiB/s 剩余 2 秒" + clear +
          "\r下载新版本 [################] 100% 20.0 MiB / 20.0 MiB 5.0 MiB/s" + clear +
          // a step done at once has nothing to count; its shorter text clears the rest
          "\r校验并安装 [################] 100%" + clear + "\r安装完成 [################] 100%" +
          clear + "\n");
}

TEST(ProgressTest, ElsewhereEachStepIsOnePlainLine) {
  EXPECT_EQ(printed(false, kPackage, kInstall), "下载新版本\n校验并安装\n安装完成\n");
  EXPECT_EQ(printed(false, kPackage, {{0ms, "已恢复此版本", 1.0}}), "已恢复此版本\n");
}

TEST(ProgressTest, AStillLineIsRedrawnForItsSpeedAndWithoutAPackageSizeShowsNoBytes) {
  // Half a second without a new percent: drawn again, the speed now measured.
  EXPECT_EQ(printed(true, kPackage, {{0ms, "下载新版本", 0.0}, {600ms, "下载新版本", 0.003}}),
            "\r下载新版本 [                ]   0%\033[K"
            "\r下载新版本 [                ]   0% 61 KiB / 20.0 MiB 102 KiB/s 剩余 3 分 19 秒"
            "\033[K\n");
  EXPECT_EQ(printed(true, std::nullopt, {{0ms, "下载新版本", 0.0}, {600ms, "下载新版本", 0.5}}),
            "\r下载新版本 [                ]   0%\033[K"
            "\r下载新版本 [########        ]  50%\033[K\n");
  EXPECT_EQ(printed(true, kPackage, {}), "");
}

TEST(ProgressTest, TheFetchsOwnFiguresAreShownAndAFallbackCountsOn) {
  // A fetch by chunks of 2 MiB from a 20 MiB package, whose server then fails it: the whole
  // download follows and the count goes on from what came.
  std::ostringstream out;
  ProgressPrinter::Clock::time_point now{};
  ProgressPrinter printer(out, true, kPackage, [&] { return now; });
  const std::int64_t mb = std::int64_t{1024} * 1024;
  printer.report("下载新版本", 0.0);
  now += 1000ms;
  printer.report("下载新版本", 0.5, {mb, 2 * mb});
  now += 1000ms;
  printer.report("下载新版本", 1.0, {2 * mb, 2 * mb});
  now += 1000ms;
  printer.report("下载新版本", 3.0 / 22, {3 * mb, 22 * mb});
  printer.finish();
  const std::string clear = "\033[K";
  EXPECT_EQ(out.str(),
            "\r下载新版本 [                ]   0%" + clear +
                "\r下载新版本 [########        ]  50% 1.0 MiB / 2.0 MiB 1.0 MiB/s 剩余 1 秒" +
                clear + "\r下载新版本 [################] 100% 2.0 MiB / 2.0 MiB 1.0 MiB/s" + clear +
                "\r下载新版本 [##              ]  13% 3.0 MiB / 22.0 MiB 1.0 MiB/s 剩余 19 秒" +
                clear + "\n");
}

}  // namespace
}  // namespace brisvale::tools
