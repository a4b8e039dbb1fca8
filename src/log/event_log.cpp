/*
 * Turns an event and its fields into one finished line, then hands that line to a sink in a single
 * call. Each value is shortened first and quoted afterwards, so escapes can make the written text
 * longer than the limit. Copies of a log share one constant state, and threads recording at once
 * each build their own line.
 */
#include "log/event_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/log_file.hpp"

namespace brisvale {
namespace {

constexpr std::size_t kLongestValue = 512;

bool needsQuotes(std::string_view value) {
  if (value.empty()) {
    return true;
  }
  for (const char c : value) {
    // Unsigned, because where char is signed the bytes of UTF-8 text would be negative, pass the
    // test for 0x20 and below, and force quotes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == '=') {
      return true;
    }
  }
  return false;
}

// At most kLongestValue bytes, never cutting a UTF-8 sequence in two.
std::string_view shortened(std::string_view value, bool& cut) {
  cut = value.size() > kLongestValue;
  if (!cut) {
    return value;
  }
  std::size_t end = kLongestValue;
  // value[end] is the first byte left out. While it continues a character, the cut moves back:
  // with a three-byte character at 511 to 513, end goes from 512 to 511 and the whole character is
  // dropped.
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80) {
    --end;
  }
  return value.substr(0, end);
}

void appendValue(std::string& line, const LogField& field) {
  bool cut = false;
  const std::string_view value = shortened(field.value, cut);
  // Numbers and yes/no go bare. A cut text is quoted even if it has no special character, so that
  // the ellipsis marking the cut stands inside the quotes.
  if (!field.text || (!cut && !needsQuotes(value))) {
    line += value;
    return;
  }
  line += '"';
  for (const char c : value) {
    switch (c) {
      case '"':
        line += "\\\"";
        break;
      case '\\':
        line += "\\\\";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
          line += escaped;
        } else {
          line += c;
        }
    }
  }
  line += cut ? "…\"" : "\"";
}

// UTC to the millisecond, as the manifests write their dates: "2027-01-03T06:42:48.123Z".
std::string timeStamp(std::chrono::system_clock::time_point now) {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  char text[48] = "0000-00-00T00:00:00";
  if (::gmtime_r(&seconds, &parts) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  }
  char whole[64];
  // The remainder takes the sign of the count, so a clock before 1970 could give -1; adding 1000
  // and reducing again makes that 999, while 123 stays 123.
  std::snprintf(whole, sizeof whole, "%s.%03dZ", text,
                static_cast<int>(((milliseconds % 1000) + 1000) % 1000));
  return whole;
}

}  // namespace

LogField secondsField(std::string_view name, double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  LogField field(name, std::string_view(text));
  field.text = false;
  return field;
}

EventLog::EventLog(std::string program, Sink sink)
    : state_(std::make_shared<const State>(State{std::move(program), std::move(sink)})) {}

void EventLog::operator()(std::string_view event,
                          std::initializer_list<LogField> fields) const noexcept {
  if (!state_) {
    return;
  }
  // The function is noexcept, so an exception leaving it would end the program; building the line
  // can throw too and belongs inside.
  try {
    std::string line = timeStamp(std::chrono::system_clock::now());
    line += ' ';
    line += state_->program;
    line += '[' + std::to_string(platform::currentProcessId()) + "] ";
    line += event;
    for (const LogField& field : fields) {
      line += ' ';
      line += field.name;
      line += '=';
      appendValue(line, field);
    }
    state_->sink(line);
  } catch (...) {
    // Out of memory, or a sink that threw: the event goes unrecorded, the work goes on.
  }
}

EventLog EventLog::echoedTo(Sink echo) const {
  if (!state_) {
    // With no first sink to chain, the echo becomes the only one, and its lines carry an empty
    // program name before the process id.
    return {"", std::move(echo)};
  }
  // Copies the first sink, so the original log keeps working unchanged.
  return {state_->program, [first = state_->sink, echo = std::move(echo)](std::string_view line) {
            try {
              first(line);
            } catch (...) {
              // The echo still shows it.
            }
            echo(line);
          }};
}

EventLog::Sink logFileSink(std::filesystem::path file) {
  return [file = std::move(file)](std::string_view line) {
    std::string whole(line);
    whole += '\n';
    platform::appendLogLine(file, whole, kLogFileLimit);
  };
}

EventLog supportLog(std::string program) {
  std::filesystem::path file;
  try {
    file = platform::defaultLogFile();
  } catch (const std::exception&) {
    // Unlike a default EventLog, this one tests true and keeps its program name for echoedTo.
    return {std::move(program), [](std::string_view) {}};
  }
  return {std::move(program), logFileSink(std::move(file))};
}

}  // namespace brisvale
