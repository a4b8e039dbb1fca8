// The support log: one line per event of an update check, an install, a rollback or a game
// start, for whoever must later tell why something failed. An EventLog is a value handed
// down like the other settings (Updater, fetchPackage); one made empty records nothing.
//
// A line is the UTC time to the millisecond, the program and its process id, the event's
// name and its fields, e.g.
//   2027-01-03T06:42:48.123Z brisvale-update[4711] install.step step=fetch seconds=2.514
// A value with a space, a quote, a backslash, an equals sign or a control character is
// quoted, with those escaped, so that a line is always one line and reads back field by
// field. Values are cut at 512 bytes: the log holds facts and technical texts, never a
// whole manifest. Nothing that opens access (a key, a token) is ever given to it.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace brisvale {

struct LogField {
  LogField(std::string_view key, std::string_view words) : name(key), value(words), text(true) {}
  LogField(std::string_view key, const char* words) : LogField(key, std::string_view(words)) {}
  LogField(std::string_view key, const std::string& words)
      : LogField(key, std::string_view(words)) {}
  template <std::integral Number>
  LogField(std::string_view key, Number number)
      : name(key), value(std::to_string(number)), text(false) {}
  LogField(std::string_view key, bool yes) : name(key), value(yes ? "yes" : "no"), text(false) {}

  std::string_view name;
  std::string value;
  bool text;  // quoted where it needs to be
};

// Seconds to the millisecond, as install steps are timed: "2.514".
LogField secondsField(std::string_view name, double seconds);

class EventLog {
 public:
  // Receives each finished line, without its line end. Called on whichever thread records
  // the event, possibly on several at once; it must not throw (what it throws is dropped).
  using Sink = std::function<void(std::string_view line)>;

  // Records nothing.
  EventLog() = default;
  // Lines of `program` (its name in each line) go to `sink`.
  EventLog(std::string program, Sink sink);

  // Whether lines go anywhere.
  explicit operator bool() const { return state_ != nullptr; }

  // Records one event. Never fails: a log must not fail the work it records.
  void operator()(std::string_view event,
                  std::initializer_list<LogField> fields = {}) const noexcept;

  // The same log, each line also handed to `echo` after the sink (brisvale-update -v).
  EventLog echoedTo(Sink echo) const;

 private:
  struct State {
    std::string program;
    Sink sink;
  };
  std::shared_ptr<const State> state_;
};

// How large the log file grows before its older half is set aside as "launcher.log.1":
// the two together stay within 1 MiB.
inline constexpr std::int64_t kLogFileLimit = std::int64_t{512} * 1024;

// A sink appending to `file` (platform::appendLogLine), kept within kLogFileLimit. A line
// that cannot be written is dropped.
EventLog::Sink logFileSink(std::filesystem::path file);

// The log of `program` in this account's state folder (platform::defaultLogFile). An account
// without a home folder gets a log that records nothing.
EventLog supportLog(std::string program);

}  // namespace brisvale
