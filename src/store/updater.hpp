// The install store on one install root. It holds nothing but its root and its settings:
// every answer comes from the disk at the moment it is asked.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "manifest/publisher.hpp"
#include "manifest/release.hpp"
#include "store/updater_pending.hpp"  // TEMPORARY: HttpSetup until the HTTP layer lands

namespace brisvale {

// A published release as fetched: the verified record and the exact bytes it came from.
struct FetchedRelease {
  Release release;
  std::string manifest;
};

class Updater {
 public:
  // Called with a progress text and a fraction from 0 to 1, from any thread.
  using InstallProgress = std::function<void(const std::string& text, double fraction)>;

  // An updater on the default install root of this account. Creates nothing on disk.
  explicit Updater(Publisher publisher, HttpSetup http = {});
  Updater(std::filesystem::path root, Publisher publisher, HttpSetup http = {});

  const std::filesystem::path& root() const { return root_; }
  const Publisher& publisher() const { return publisher_; }

  // The state file naming the active build.
  std::filesystem::path activeURL() const { return root_ / "active.json"; }

  // The active build, or nothing when no "active.json" exists (a missing root included).
  // A read failure or a verification failure passes up unchanged. The stored manifest is
  // verified again on every call, with its expiry not enforced.
  std::optional<Release> installed() const;

  // Where build N's game bundle lies: root/versions/build-N/NewGame.app, whether or not it
  // exists.
  std::filesystem::path appURL(const Release& release) const;

  // The published release, verified with its expiry enforced and never lower than the
  // active build. Blocks: call it on a worker thread.
  FetchedRelease latest() const;

  // Makes the release of `manifest` the active build, reporting progress as it goes.
  // Blocks: call it on a worker thread.
  void install(const std::string& manifest, const InstallProgress& progress) const;

  // Makes the build of "previous.json" active again. Short; called on the main thread.
  void rollback() const;

 private:
  std::filesystem::path root_;
  Publisher publisher_;
  HttpSetup http_;
};

}  // namespace brisvale
