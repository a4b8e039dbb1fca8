// Why the launcher refuses a manifest, in words for the publisher. The launcher answers a
// refused manifest with the player's sentence only; the publisher's tool re-checks the
// refused manifest rule by rule, in the launcher's order, and names the first rule it breaks
// and the value that breaks it. The launcher's own check (manifest/verify.hpp) stays the one
// that decides: these functions only explain a refusal it has made, or, where the tool has
// no key to prove a signature with (publishing a signed manifest), judge the release's
// content by the same rules.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "manifest/publisher.hpp"
#include "manifest/release.hpp"

namespace brisvale {

struct BrokenRule {
  std::string line;      // for the publisher, e.g. "build -1 must be 0 or greater"
  std::string sentence;  // what the launcher shows the player for it
};

// The first rule of the launcher's check of a manifest document that `document` breaks:
// its size, the envelope's base64, with root keys in `publisher` its certificate, the
// signature by `publisher.releasePublicKey` or the certified key, then the
// release's rules as brokenReleaseRule. Nothing when every rule holds. A document that is
// not JSON, or whose payload is not the JSON of a release, throws the JSON library's error,
// as it does in the launcher.
std::optional<BrokenRule> brokenRule(std::string_view document, const Publisher& publisher,
                                     bool fresh = true);

// The first rule of a release's compatibility (schema, platform, build, the expiry's form
// and, when `fresh`, the expiry itself) or, for a release that offers a package, of its
// package (the url rules one by one against `host`, entry, bytes, unpacked_bytes, sha256)
// that `release` breaks, for a launcher built for `platform`. Nothing when every rule holds.
std::optional<BrokenRule> brokenReleaseRule(const Release& release, std::string_view host,
                                            bool fresh = true, const TargetPlatform& platform = {});

// The first rule of a served address (the package's, a candidate manifest's) that `text`
// breaks, in the order allowedURL tests them: https, `host`, no port, user information,
// query or fragment, and a decoded path of `folder` NAME `suffix`. `member` names the value
// in the line ("url", "candidate url"). Nothing when every rule holds.
std::optional<BrokenRule> brokenAddress(const std::string& text, std::string_view host,
                                        std::string_view member, std::string_view folder,
                                        std::string_view suffix);

// A refusal the launcher would make too: its what() is the publisher's line, then the
// player's sentence as the last line, which scripts match.
class LauncherRefusal : public std::runtime_error {
 public:
  explicit LauncherRefusal(const BrokenRule& rule)
      : std::runtime_error(rule.line + "\n" + rule.sentence) {}
};

}  // namespace brisvale
