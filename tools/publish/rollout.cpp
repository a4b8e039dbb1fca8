#include "publish/rollout.hpp"

#include <algorithm>
#include <stdexcept>

#include "hash/sha256.hpp"
#include "manifest/update_failure.hpp"
#include "manifest/verify.hpp"
#include "platform/files.hpp"
#include "publish/inputs.hpp"
#include "publish/web_root.hpp"

namespace brisvale {

namespace fs = std::filesystem;

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

BrokenRule contentInvalid(std::string line) {
  return {std::move(line), failureMessage(FailureKind::contentInvalid)};
}

constexpr std::string_view kCandidateFolder = "/releases/candidates/";

}  // namespace

std::int64_t shareInBasisPoints(std::string_view percent) {
  const std::string given(percent);
  const auto refuse = [&given] {
    return std::runtime_error("--share " + given +
                              " must be a percentage from 0 to 100 with at most two decimals, "
                              "e.g. 5, 0.1 or 12.25");
  };
  const std::size_t point = percent.find('.');
  const std::string_view whole = percent.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : percent.substr(point + 1);
  if (whole.empty() || whole.size() > 3 || !std::all_of(whole.begin(), whole.end(), isDigit) ||
      (point != std::string_view::npos && (fraction.empty() || fraction.size() > 2)) ||
      !std::all_of(fraction.begin(), fraction.end(), isDigit)) {
    throw refuse();
  }
  std::int64_t points = 0;
  for (char c : whole) {
    points = points * 10 + (c - '0');
  }
  points *= 100;
  if (!fraction.empty()) {
    points += (fraction[0] - '0') * 10 + (fraction.size() == 2 ? fraction[1] - '0' : 0);
  }
  if (points > kFullShare) {
    throw refuse();
  }
  return points;
}

std::string percentOf(std::int64_t basisPoints) {
  const std::int64_t hundredths = basisPoints % 100;
  return std::to_string(basisPoints / 100) + "." + (hundredths < 10 ? "0" : "") +
         std::to_string(hundredths) + " %";
}

std::optional<BrokenRule> brokenControlRule(const Release& release, std::string_view host) {
  if (const std::optional<ReleaseCandidate>& candidate = release.candidate) {
    if (auto broken =
            brokenAddress(candidate->url, host, "candidate url", kCandidateFolder, ".json")) {
      return broken;
    }
    if (!isLowerHexHash(candidate->sha256)) {
      return contentInvalid("candidate sha256 " + candidate->sha256 +
                            " must be 64 lower-case hexadecimal digits");
    }
    if (candidate->bytes < 1 || candidate->bytes > static_cast<std::int64_t>(kLargestManifest)) {
      return contentInvalid("candidate bytes " + std::to_string(candidate->bytes) +
                            " must be from 1 to " + std::to_string(kLargestManifest));
    }
    if (!validRolloutId(candidate->rollout_id)) {
      return contentInvalid("rollout id \"" + candidate->rollout_id + "\" must be 1 to " +
                            std::to_string(kLongestRolloutId) +
                            R"( ASCII letters, digits, ".", "_" and "-")");
    }
    if (candidate->share < 0 || candidate->share > kFullShare) {
      return contentInvalid("rollout share " + std::to_string(candidate->share) +
                            " must be from 0 to " + std::to_string(kFullShare) + " basis points");
    }
  }
  if (const std::optional<std::vector<std::int64_t>>& withdrawn = release.withdrawn) {
    if (withdrawn->size() > kMostWithdrawn) {
      return contentInvalid("withdrawn lists " + std::to_string(withdrawn->size()) +
                            " builds; the launcher reads at most " +
                            std::to_string(kMostWithdrawn));
    }
    for (std::int64_t build : *withdrawn) {
      if (build < 0) {
        return contentInvalid("withdrawn build " + std::to_string(build) + " must be 0 or greater");
      }
    }
  }
  return std::nullopt;
}

void refuseContradictoryControl(const Release& release,
                                std::optional<std::int64_t> candidateBuild) {
  if (isWithdrawn(release, release.build)) {
    throw std::runtime_error("withdrawn build " + std::to_string(release.build) +
                             " is the main build: no launcher would install it; withdraw a "
                             "build by offering another one");
  }
  if (candidateBuild && isWithdrawn(release, *candidateBuild)) {
    throw std::runtime_error("withdrawn build " + std::to_string(*candidateBuild) +
                             " is the candidate's build: drop the candidate to withdraw it");
  }
}

ReleaseCandidate candidateMember(const CandidateOptions& options, const Publisher& publisher,
                                 std::int64_t mainBuild, std::int64_t& candidateBuild) {
  const std::string document = readManifestFile(options.manifest);
  const std::string named = "candidate manifest " + options.manifest.string() + ": ";
  Release release;
  try {
    release = verifiedRelease(document, publisher, true);
  } catch (const UpdateFailure& failure) {
    std::optional<BrokenRule> rule = brokenRule(document, publisher, true);
    throw LauncherRefusal(
        {named + (rule ? rule->line : "the launcher would refuse it"), failure.message()});
  }
  if (release.build <= mainBuild) {
    throw std::runtime_error(named + "build " + std::to_string(release.build) +
                             " must be higher than the main build " + std::to_string(mainBuild));
  }
  candidateBuild = release.build;
  ReleaseCandidate candidate{
      .url = options.url,
      .sha256 = hexOf(sha256Of(document)),
      .bytes = static_cast<std::int64_t>(document.size()),
      .rollout_id = options.rolloutId,
      .share = shareInBasisPoints(options.share),
  };
  Release carrier;
  carrier.candidate = candidate;
  if (std::optional<BrokenRule> broken = brokenControlRule(carrier, publisher.host)) {
    throw LauncherRefusal(*broken);
  }
  return candidate;
}

fs::path candidateTarget(const fs::path& webRoot, const ReleaseCandidate& candidate) {
  return webRoot / "releases" / "candidates" / packageFileName(candidate.url);
}

std::vector<std::pair<std::int64_t, fs::path>> strandedCandidates(
    const fs::path& webRoot, const Release& release, std::optional<std::int64_t> candidateBuild) {
  std::vector<std::pair<std::int64_t, fs::path>> stranded;
  std::error_code error;
  for (fs::directory_iterator entry(webRoot / "releases" / "candidates", error), end;
       !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() != ".json") {
      continue;
    }
    try {
      const Release earlier = releaseOf(platform::readFile(entry->path()));
      if (earlier.build > release.build && earlier.build != candidateBuild &&
          !isWithdrawn(release, earlier.build)) {
        stranded.emplace_back(earlier.build, entry->path());
      }
    } catch (const std::exception&) {
      // Not a manifest any launcher accepts: it strands no one.
    }
  }
  std::sort(stranded.begin(), stranded.end());
  return stranded;
}

}  // namespace brisvale
