// The symbolic link check and the question whether it saw every type: any output of
// "zipinfo -l", decoded as the tool runner does.
#include <string>

#include "archive/utf8.hpp"
#include "archive/zip_check.hpp"
#include "fuzz/fuzz_target.hpp"
#include "manifest/release.hpp"

using namespace brisvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string details = decodedUTF8(std::string(fuzz::bytesOf(data, size)));
  try {
    refuseSymbolicLinks(details);
    // A listing with a link line in it is refused above, so one whose every type was shown
    // holds none.
    fuzz::require(!everyTypeShown(details) || details.find("\nl") == std::string::npos,
                  "a listing that shows every type shows no link");
  } catch (const UpdateFailure& failure) {
    fuzz::require(failure.message() == kSymbolicLink, "a refused long listing holds a link");
  }
  return 0;
}
