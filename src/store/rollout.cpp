#include "store/rollout.hpp"

#include <openssl/rand.h>

#include <stdexcept>
#include <system_error>

#include "hash/sha256.hpp"
#include "manifest/fetch.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "platform/files.hpp"
#include "store/key_epoch.hpp"
#include "store/player_message.hpp"

namespace brisvale {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdBytes = 16;

// The id the file holds; an empty text when it holds none, and `present` then says whether
// anything stands there at all.
std::string storedId(const fs::path& file, bool& present) {
  std::error_code error;
  present = fs::symlink_status(file, error).type() != fs::file_type::not_found;
  if (!present) {
    return {};
  }
  std::string text;
  try {
    text = platform::readRegularFile(file, 2 * kIdBytes + 1);
  } catch (const fs::filesystem_error&) {
    return {};
  }
  if (text.size() != 2 * kIdBytes ||
      text.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return {};
  }
  return text;
}

std::string freshId() {
  unsigned char bytes[kIdBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("cannot draw a random install id");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : bytes) {
    id += kDigits[byte >> 4];
    id += kDigits[byte & 0x0f];
  }
  return id;
}

}  // namespace

std::string installId(const RootLayout& layout) {
  const fs::path file = layout.installIdFile();
  // A few rounds: another check may put its id in place meanwhile (then that one is read),
  // and an install's clean-up may take our temporary file before it is renamed.
  for (int round = 0;; ++round) {
    bool present = false;
    if (std::string id = storedId(file, present); !id.empty()) {
      return id;
    }
    std::string id = freshId();
    try {
      if (present) {
        fs::remove_all(file);  // not an id: replaced, whatever it is
      } else {
        fs::create_directories(layout.root());
      }
      platform::writeNewFile(file, id, 0600);
      return id;
    } catch (const platform::PlacedNotFlushed&) {
      return id;  // in place for every reader; only the flush of its folder failed
    } catch (const fs::filesystem_error&) {
      if (round >= 3) {
        throw;
      }
    }
  }
}

bool inRollout(std::string_view installId, std::string_view rolloutId, std::int64_t share) {
  std::string text(installId);
  text += ':';
  text += rolloutId;
  const Sha256 digest = sha256Of(text);
  std::uint64_t number = 0;
  for (int i = 0; i < 8; ++i) {
    number = (number << 8) | digest[static_cast<std::size_t>(i)];
  }
  return static_cast<std::int64_t>(number % static_cast<std::uint64_t>(kFullShare)) < share;
}

namespace {

// Why a candidate is not used, for the support log; not a failure of the check.
class Unusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

CandidateOffer offeredCandidate(const RootLayout& layout, const Publisher& publisher,
                                const platform::HttpSetup& http, const Release& main,
                                const std::optional<Release>& active, const std::stop_token& stop) {
  const ReleaseCandidate& candidate = *main.candidate;
  CandidateOffer outcome;
  // Set for the reasons that are the candidate's own fault rather than the install's.
  bool publishersFault = true;
  try {
    // The candidate is higher than the main release, so only an active build above that can
    // be the candidate's; the others need the manifest only when the rollout draws them, and
    // the id only when the share leaves something to draw.
    const bool mayRunIt = active && active->build > main.build;
    const bool drawn =
        candidate.share > 0 && inRollout(installId(layout), candidate.rollout_id, candidate.share);
    if (!drawn && !mayRunIt) {
      return outcome;
    }
    std::string document = fetchManifestAt(candidate.url, http, stop);
    if (document.size() != static_cast<std::size_t>(candidate.bytes) ||
        hexOf(sha256Of(document)) != candidate.sha256) {
      throw Unusable("the candidate manifest is " + std::to_string(document.size()) +
                     " bytes with SHA-256 " + hexOf(sha256Of(document)) +
                     ", not the one the main manifest names (" + std::to_string(candidate.bytes) +
                     " bytes, " + candidate.sha256 + ")");
    }
    // The same gate as the main manifest's, the key epoch included.
    VerifiedManifest verified = freshManifest(document, publisher, layout);
    Release release = std::move(verified.release);
    if (release.build <= main.build) {
      throw Unusable("the candidate's build " + std::to_string(release.build) +
                     " is not higher than the main release's build " + std::to_string(main.build));
    }
    if (isWithdrawn(main, release.build)) {
      throw Unusable("the main manifest withdraws the candidate's build " +
                     std::to_string(release.build));
    }
    const bool runsIt = active && active->build == release.build;
    if (!runsIt && !drawn) {
      return outcome;
    }
    if (active && release.build < active->build && !isWithdrawn(release, active->build)) {
      // The main release meets the same refusal: that, and not the candidate, is the answer.
      publishersFault = false;
      throw Unusable("the candidate's build " + std::to_string(release.build) +
                     " is lower than the active build " + std::to_string(active->build));
    }
    outcome.offered = LatestRelease{std::move(release), std::move(document), {}};
    outcome.keyEpoch = verified.keyEpoch;
    return outcome;
  } catch (const std::exception& error) {
    if (stop.stop_requested()) {
      throw;
    }
    const PlayerMessage message = playerMessage(error, layout.root());
    outcome.note = "candidate " + candidate.url + " skipped: " + message.sentence;
    if (message.hasDetail()) {
      outcome.note += " (" + message.technical + ")";
    }
    if (publishersFault) {
      // Our own reasons are for the note; a player reads the content refused.
      outcome.failure = dynamic_cast<const Unusable*>(&error) != nullptr
                            ? std::make_exception_ptr(UpdateFailure(FailureKind::contentInvalid))
                            : std::current_exception();
    }
    return outcome;
  }
}

}  // namespace brisvale
