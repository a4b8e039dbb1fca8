// The verbose link check: any output of "zipinfo -v", decoded as the tool runner does. The
// input is a text B, or A, a NUL byte and B: what an archive's earlier entries, names and
// comments put before the text zipinfo prints for a link can never hide it, so B refused
// alone is refused after A too.
#include <string>

#include "archive/utf8.hpp"
#include "archive/zip_check.hpp"
#include "fuzz/fuzz_target.hpp"
#include "manifest/release.hpp"

using namespace brisvale;

namespace {

bool refused(const std::string& verbose) {
  try {
    refuseVerboseLinks(verbose);
    return false;
  } catch (const UpdateFailure& failure) {
    fuzz::require(failure.message() == kSymbolicLink, "a refused verbose listing holds a link");
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = decodedUTF8(std::string(fuzz::bytesOf(data, size)));
  const std::size_t cut = input.find('\0');
  if (cut == std::string::npos) {
    refused(input);
    return 0;
  }
  const std::string after = input.substr(cut + 1);
  if (refused(after)) {
    fuzz::require(refused(input.substr(0, cut) + "\n" + after),
                  "nothing before a link's lines hides them");
  }
  return 0;
}
