// The fetch of the current release manifest from the publisher's host.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "log/event_log.hpp"
#include "manifest/publisher.hpp"
#include "platform/http.hpp"

namespace brisvale {

// The home platform's manifest path, TargetPlatform's default.
inline constexpr char kManifestPath[] = "/releases/preview/macos-arm64.json";

// https://HOST and `path` (by default /releases/preview/macos-arm64.json), or nothing when
// `host` does not make a URL of exactly that form (a port, user information, a path or a
// stray character in it) or `path` is not a plain absolute path.
std::optional<std::string> manifestURL(std::string_view host,
                                       std::string_view path = kManifestPath);

// Sends one GET for the publisher's manifest (its platform's path on its host), with caches
// bypassed, and returns the body exactly as received. Only a 200 answer from the manifest URL
// itself counts: any other answer, a redirect included, fails with UpdateFailure
// updateUnavailable before a byte of its body is read. A body that grows past
// kLargestManifest bytes fails with manifestTooLarge as soon as that is known. A transport
// failure passes up as platform::HttpError, the idle and the total time-outs of the setup
// among them. A stop requested on `stop` abandons the request with platform::cancelled().
// Nothing is verified here. The server's answer status is recorded in `events`.
std::string fetchManifest(const Publisher& publisher, const platform::HttpSetup& http,
                          std::stop_token stop = {}, const EventLog& events = {});

// The same fetch, with the same limits and refusals, of the manifest at `url`: a candidate
// manifest, whose address the main manifest names.
std::string fetchManifestAt(const std::string& url, const platform::HttpSetup& http,
                            std::stop_token stop = {}, const EventLog& events = {});

}  // namespace brisvale
