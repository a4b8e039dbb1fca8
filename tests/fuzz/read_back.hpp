// The property both JSON record readers share.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "manifest/release.hpp"

namespace brisvale::fuzz {

// `decode` either refuses `text` with the JSON library's own exception or gives a record
// that reads back, equal, from its written JSON form.
template <class Decode>
void requireReadsBack(Decode decode, std::string_view text) {
  decltype(decode(text)) record;
  try {
    record = decode(text);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  require(decode(toJson(record).dump()) == record, "a record reads back from its JSON form");
}

}  // namespace brisvale::fuzz
