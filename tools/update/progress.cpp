#include "tools/update/progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brisvale::tools {
namespace {

// Short enough that the longest line fits in 80 columns.
constexpr int kBarWidth = 16;
// A moving line is redrawn at least this often, so that its speed and time stay current.
constexpr auto kRedraw = std::chrono::milliseconds(500);
// The speed is shown once it has been measured over this long.
constexpr auto kMeasured = std::chrono::milliseconds(500);

std::string formatted(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string sizeText(std::int64_t bytes) {
  constexpr double kKilo = 1024;
  const auto value = static_cast<double>(bytes);
  if (value < kKilo) {
    return std::to_string(bytes) + " B";
  }
  if (value < kKilo * kKilo) {
    return formatted("%.0f KiB", value / kKilo);
  }
  if (value < kKilo * kKilo * kKilo) {
    return formatted("%.1f MiB", value / (kKilo * kKilo));
  }
  return formatted("%.2f GiB", value / (kKilo * kKilo * kKilo));
}

std::string durationText(std::chrono::seconds left) {
  const auto seconds = left.count();
  auto twoDigits = [](long long value) { return (value < 10 ? "0" : "") + std::to_string(value); };
  if (seconds < 60) {
    return std::to_string(seconds) + " 秒";
  }
  if (seconds < 3600) {
    return std::to_string(seconds / 60) + " 分 " + twoDigits(seconds % 60) + " 秒";
  }
  return std::to_string(seconds / 3600) + " 小时 " + twoDigits(seconds % 3600 / 60) + " 分";
}

ProgressPrinter::ProgressPrinter(std::ostream& out, bool terminal,
                                 std::optional<std::int64_t> packageBytes,
                                 std::function<Clock::time_point()> now)
    : out_(out), terminal_(terminal), packageBytes_(packageBytes), now_(std::move(now)) {}

void ProgressPrinter::report(const std::string& text, double fraction, const FetchedBytes& bytes) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const Clock::time_point now = now_();
  const int percent = static_cast<int>(std::floor(fraction * 100));
  const bool newStep = text != text_;
  if (newStep) {
    text_ = text;
    startFraction_ = fraction;
    startBytes_ = bytes.done;
    started_ = now;
    moving_ = false;
  } else if (fraction != startFraction_) {
    moving_ = true;
  }
  if (!terminal_) {
    if (newStep) {
      out_ << text << '\n' << std::flush;
    }
    return;
  }
  if (!newStep && percent == percent_ && now - drawn_ < kRedraw) {
    return;
  }
  // Back to the line's start, the new text, and the rest of the old one cleared.
  out_ << '\r' << line(fraction, bytes, now) << "\033[K" << std::flush;
  open_ = true;
  percent_ = percent;
  drawn_ = now;
}

std::string ProgressPrinter::line(double fraction, const FetchedBytes& bytes,
                                  Clock::time_point now) const {
  const int percent = static_cast<int>(std::floor(fraction * 100));
  const auto filled = static_cast<std::size_t>(percent * kBarWidth / 100);
  std::string shown = text_ + " [" + std::string(filled, '#') +
                      std::string(static_cast<std::size_t>(kBarWidth) - filled, ' ') + "] " +
                      formatted("%3.0f%%", percent);
  // Bytes, speed and time only for a step that moves through the package: one reported
  // done at once has nothing to count.
  // The fetch's own figures where it gives them: a fetch by chunks takes far less than the
  // package, and a fallback adds to what it has fetched.
  const bool counted = bytes.total > 0;
  if (!moving_ || (!counted && !packageBytes_)) {
    return shown;
  }
  const auto package = static_cast<double>(packageBytes_.value_or(0));
  const double done = counted ? static_cast<double>(bytes.done) : fraction * package;
  const double total = counted ? static_cast<double>(bytes.total) : package;
  const double start = counted ? static_cast<double>(startBytes_) : startFraction_ * package;
  shown += " " + sizeText(std::llround(done)) + " / " + sizeText(std::llround(total));
  const std::chrono::duration<double> elapsed = now - started_;
  const double bytesPerSecond = (done - start) / elapsed.count();
  if (elapsed >= kMeasured && bytesPerSecond > 0) {
    shown += " " + sizeText(std::llround(bytesPerSecond)) + "/s";
    if (done < total) {
      const auto left = std::chrono::seconds(std::llround((total - done) / bytesPerSecond));
      shown += " 剩余 " + durationText(left);
    }
  }
  return shown;
}

void ProgressPrinter::finish() {
  if (open_) {
    out_ << '\n';
    open_ = false;
  }
  out_ << std::flush;
}

}  // namespace brisvale::tools
