// Who is offered a staged rollout's build: each install root's own random id, drawn once and
// kept in the root, decides it, so an install stays in or out for the whole rollout, a
// larger share only adds installs and a new rollout id draws afresh. The id never leaves
// the machine.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "manifest/publisher.hpp"
#include "manifest/release.hpp"
#include "platform/http.hpp"
#include "store/root_layout.hpp"
#include "store/updater.hpp"

namespace brisvale {

// The root's install id: 32 lower-case hexadecimal digits from the "install-id" file. The
// first call on a root makes it (and the root): 16 random bytes, written whole or not at
// all, mode 0600. A file that does not hold such an id (unreadable, damaged, a folder) is
// replaced by a new one. Two checks at once agree on the id: the first file in place wins.
// A file-system failure that leaves no id passes up as the file system's error.
std::string installId(const RootLayout& layout);

// Whether the install with `installId` is in rollout `rolloutId` of `share` basis points:
// the first 8 bytes of SHA-256 of installId ":" rolloutId, read as a big-endian unsigned
// number, modulo 10,000, are below `share`.
bool inRollout(std::string_view installId, std::string_view rolloutId, std::int64_t share);

// What becomes of the main release's candidate for one install.
struct CandidateOffer {
  // The candidate's release and document, when this install is to be offered it.
  std::optional<LatestRelease> offered;
  // Why it could not be used, in a sentence with its technical text; empty when it could.
  std::string note;
  // What would have made this install's check fail had the candidate been its only offer:
  // the failure to fetch or verify it, or, for a candidate not the one named, not higher or
  // withdrawn by the main release, contentInvalid. Empty when it was used or not needed.
  std::exception_ptr failure;
  // The key epoch of the offered candidate's manifest (0 without a certificate).
  std::int64_t keyEpoch = 0;
};

// The candidate of the main release `main` (which names one), when this install is to be
// offered it: the install is in its rollout, or its active build is the candidate's build
// already (so the main release's lower build never meets it as a downgrade). The candidate
// manifest is fetched as the main one is, must have the size and SHA-256 `main` names, pass
// the same gate, be of a higher build than `main` and not be withdrawn by it; a candidate
// lower than the active build is used only where its own manifest withdraws that build, as
// the install would refuse it otherwise. Whatever makes the candidate unusable (a failed
// fetch included) leaves nothing offered, with the note and the failure; the check then
// offers the main release. Only a stop requested on `stop` passes up, as
// platform::cancelled().
CandidateOffer offeredCandidate(const RootLayout& layout, const Publisher& publisher,
                                const platform::HttpSetup& http, const Release& main,
                                const std::optional<Release>& active, const std::stop_token& stop);

}  // namespace brisvale
