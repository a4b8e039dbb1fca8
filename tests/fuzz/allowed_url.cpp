// allowedURL: any text, for the publisher's host.
#include <algorithm>

#include "fuzz/fuzz_target.hpp"
#include "manifest/verify.hpp"

using namespace brisvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::bytesOf(data, size);
  if (!allowedURL(text, "cdn.brisvale.test")) {
    return 0;
  }
  // Whatever spelling the path takes, the address itself goes to the publisher's host over
  // HTTPS and carries nothing an HTTP client would read beside the path.
  fuzz::require(text.starts_with("https://cdn.brisvale.test/"),
                "an allowed address is the publisher's host over https");
  fuzz::require(std::none_of(text.begin(), text.end(),
                             [](char c) {
                               return c == '?' || c == '#' || c == '@' || c == '\\' ||
                                      static_cast<unsigned char>(c) <= 0x20 ||
                                      static_cast<unsigned char>(c) >= 0x7f;
                             }),
                "an allowed address has no query, fragment, user or stray character");
  return 0;
}
