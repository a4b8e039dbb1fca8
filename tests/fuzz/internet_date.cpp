// The manifest's date parser: any text, a date only in the one strict form.
#include "manifest/internet_date.hpp"

#include <chrono>
#include <string>

#include "fuzz/fuzz_target.hpp"

using brisvale::parseInternetDate;
using brisvale::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = brisvale::fuzz::bytesOf(data, size);
  auto instant = parseInternetDate(text);
  if (!instant) {
    return 0;
  }
  using namespace std::chrono;
  // Years 0000 to 9999, moved by a zone of less than a day either way.
  const auto earliest = sys_days(year(0) / January / 1) - days(1);
  const auto latest = sys_days(year(10000) / January / 1) + days(1);
  require(*instant > earliest && *instant < latest, "a date lies within the years it can name");
  // The form ends with its zone: nothing may follow it.
  require(!parseInternetDate(std::string(text) + "0"), "a date ends at its zone");
  return 0;
}
