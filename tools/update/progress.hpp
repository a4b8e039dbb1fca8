// The install's progress as brisvale-update shows it: on a terminal one line redrawn in
// place, with the bytes the install fetches done and in all, the speed and the time left
// while a step moves; otherwise a plain line whenever the text changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "fetch/download.hpp"

namespace brisvale::tools {

// "812 KiB", "27.0 MiB", "1.25 GiB": sizes in units of 1,024, named as such.
std::string sizeText(std::int64_t bytes);

// "9 秒", "2 分 05 秒", "1 小时 03 分".
std::string durationText(std::chrono::seconds left);

class ProgressPrinter {
 public:
  using Clock = std::chrono::steady_clock;

  // Prints to `out`, redrawing one line when `terminal`. A report's FetchedBytes are the
  // bytes shown; for a report without them `packageBytes`, the release's package size,
  // turns the step's fraction into bytes. `now` tells the time.
  ProgressPrinter(std::ostream& out, bool terminal, std::optional<std::int64_t> packageBytes,
                  std::function<Clock::time_point()> now = Clock::now);

  // One report of the install: called one at a time, on the thread that installs.
  void report(const std::string& text, double fraction, const FetchedBytes& bytes = {});

  // Ends the redrawn line before anything else is printed.
  void finish();

 private:
  std::string line(double fraction, const FetchedBytes& bytes, Clock::time_point now) const;

  std::ostream& out_;
  const bool terminal_;
  const std::optional<std::int64_t> packageBytes_;
  const std::function<Clock::time_point()> now_;
  bool open_ = false;
  std::string text_;
  int percent_ = -1;
  // The step in progress: where and when it began, whether it has moved, when the line was
  // last drawn.
  double startFraction_ = 0;
  std::int64_t startBytes_ = 0;
  Clock::time_point started_;
  bool moving_ = false;
  Clock::time_point drawn_;
};

}  // namespace brisvale::tools
