#include "store/key_epoch.hpp"

#include <charconv>
#include <string>

#include "manifest/update_failure.hpp"
#include "platform/files.hpp"

namespace brisvale {

std::int64_t acceptedKeyEpoch(const RootLayout& layout) noexcept {
  try {
    // Decimal digits and a line break: a few bytes, and any more mean a damaged file.
    const std::string text = platform::readRegularFile(layout.keyEpochFile(), 32);
    std::string_view digits = text;
    if (digits.ends_with('\n')) {
      digits.remove_suffix(1);
    }
    std::int64_t epoch = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), epoch);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        epoch < 0 || digits.front() == '+' || (digits.size() > 1 && digits.front() == '0')) {
      return 0;
    }
    return epoch;
  } catch (...) {
    return 0;
  }
}

VerifiedManifest freshManifest(std::string_view document, const Publisher& publisher,
                               const RootLayout& layout) {
  VerifiedManifest verified = verifiedManifest(document, publisher, true);
  // Without root keys every manifest is epoch 0 and no higher epoch can ever be recorded.
  if (!publisher.rootPublicKeys.empty() && verified.keyEpoch < acceptedKeyEpoch(layout)) {
    throw UpdateFailure(FailureKind::signatureInvalid);
  }
  return verified;
}

void admitKeyEpoch(const RootLayout& layout, const InstallTools& tools, std::int64_t epoch) {
  const std::int64_t accepted = acceptedKeyEpoch(layout);
  if (epoch < accepted) {
    throw UpdateFailure(FailureKind::signatureInvalid);
  }
  if (epoch > accepted) {
    try {
      tools.writeStateFile(layout.keyEpochFile(), std::to_string(epoch) + "\n");
    } catch (const platform::PlacedNotFlushed&) {
      // In place for every later check; a power loss may bring back the lower record, which
      // the next fresh manifest of this epoch raises again.
    }
  }
}

}  // namespace brisvale
