// What every fuzz target shares. A target defines LLVMFuzzerTestOneInput; built for
// libFuzzer it is driven by the fuzzer, built as a plain program by replay_main.cpp, which
// feeds it every file of its corpus.
//
// A target returns normally for every input the code under test handles as it promises,
// refusals included. A crash, a sanitizer report, an exception the code does not promise
// or a broken property (`require`) is a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace brisvale::fuzz {

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Ends the run with `property` on standard error unless `holds`.
void require(bool holds, const char* property);

}  // namespace brisvale::fuzz
