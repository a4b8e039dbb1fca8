// The install store on one install root. It holds nothing but its root and its settings:
// every answer comes from the disk at the moment it is asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "manifest/publisher.hpp"
#include "manifest/release.hpp"
#include "platform/http.hpp"

namespace brisvale {

inline constexpr char kDowngradeBlocked[] = "服务器版本低于本机版本，已阻止降级。";

// The publisher's current release with its manifest document exactly as received.
struct LatestRelease {
  Release release;
  std::string document;
};

class Updater {
 public:
  // An updater on the default install root of this account. Creates nothing on disk.
  // Without an HTTP setup, the system's CA store, ordinary name resolution and the standard
  // time-outs serve; the launcher passes builtInHttpSetup().
  explicit Updater(Publisher publisher, platform::HttpSetup http = {});
  Updater(std::filesystem::path root, Publisher publisher, platform::HttpSetup http = {});

  const std::filesystem::path& root() const { return root_; }
  const Publisher& publisher() const { return publisher_; }
  const platform::HttpSetup& http() const { return http_; }

  // The state file naming the active build.
  std::filesystem::path activeURL() const { return root_ / "active.json"; }

  // The active build, or nothing when no "active.json" exists (a missing root included).
  // A read failure or a verification failure passes up unchanged. The stored manifest is
  // verified again on every call, with its expiry not enforced.
  std::optional<Release> installed() const;

  // Where build N's game bundle lies: root/versions/build-N/NewGame.app, whether or not it
  // exists.
  std::filesystem::path appURL(const Release& release) const;

  // Asks the publisher for its current release: fetches the manifest (fetchManifest),
  // verifies it with its expiry enforced and refuses, with kDowngradeBlocked, a build lower
  // than the installed one. An equal or higher build is returned; what it means is the
  // caller's decision. A failure of `installed` fails the fetch with it. Writes nothing
  // and takes no lock. Blocks while the request runs; call it off the user-interface
  // thread.
  LatestRelease latest() const;

 private:
  std::filesystem::path root_;
  Publisher publisher_;
  platform::HttpSetup http_;
};

}  // namespace brisvale
