// The publisher's release controls: a candidate build offered to a share of the installs
// beside the main release (a staged rollout, widened, halted or promoted by re-signing the
// main manifest), and builds taken back from everyone ("withdrawn"). The launcher's side is
// store/rollout.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/publisher.hpp"
#include "manifest/release.hpp"
#include "publish/launcher_rules.hpp"

namespace brisvale {

// A share given as a percentage with at most two decimals ("5", "0.1", "12.25", "100"), in
// basis points, exactly: "0.1" is 10. Anything else, or more than 100, throws
// std::runtime_error naming the rule.
std::int64_t shareInBasisPoints(std::string_view percent);

// Basis points as the percentage they are, two decimals: 10 is "0.10 %".
std::string percentOf(std::int64_t basisPoints);

// What the publisher names a candidate by.
struct CandidateOptions {
  std::filesystem::path manifest;  // the candidate's signed manifest
  std::string url;                 // where it is served: https://HOST/releases/candidates/NAME.json
  std::string rolloutId;
  std::string share;  // a percentage, as shareInBasisPoints reads it
};

// The "candidate" member for a main release of build `mainBuild`: the candidate manifest's
// size and SHA-256 and the rollout. Refuses, naming the rule, a candidate manifest the
// launcher would refuse (`publisher` holds the release key's public half and the host; its
// platform is the tool's), one not higher than `mainBuild`, an address the launcher would
// not fetch, a rollout id or share out of range.
// `candidateBuild` receives the candidate's build.
ReleaseCandidate candidateMember(const CandidateOptions& options, const Publisher& publisher,
                                 std::int64_t mainBuild, std::int64_t& candidateBuild);

// The first of the launcher's rules for "candidate" and "withdrawn" (controlValid) that
// `release` breaks, against `host`. Nothing when every rule holds.
std::optional<BrokenRule> brokenControlRule(const Release& release, std::string_view host);

// What the launcher would accept but no publisher means: the main build withdrawn by its own
// manifest (no launcher would ever install it), or a candidate's build withdrawn beside the
// candidate. Throws std::runtime_error naming it.
void refuseContradictoryControl(const Release& release, std::optional<std::int64_t> candidateBuild);

// Where the candidate manifest of `candidate` is served under `webRoot`: its decoded path.
std::filesystem::path candidateTarget(const std::filesystem::path& webRoot,
                                      const ReleaseCandidate& candidate);

// Candidate builds published under `webRoot` before (releases/candidates/*.json) that stand
// above `release`'s build and that `release` neither offers as its candidate
// (`candidateBuild`) nor withdraws: launchers running one of them would meet a downgrade.
// Each as its build and file.
std::vector<std::pair<std::int64_t, std::filesystem::path>> strandedCandidates(
    const std::filesystem::path& webRoot, const Release& release,
    std::optional<std::int64_t> candidateBuild);

}  // namespace brisvale
