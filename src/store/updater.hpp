// The install store on one install root. It holds nothing but its root and its settings:
// every answer comes from the disk at the moment it is asked.
#pragma once

#include <filesystem>
#include <optional>

#include "manifest/publisher.hpp"
#include "manifest/release.hpp"

namespace brisvale {

class Updater {
 public:
  // An updater on the default install root of this account. Creates nothing on disk.
  explicit Updater(Publisher publisher);
  Updater(std::filesystem::path root, Publisher publisher);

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

 private:
  std::filesystem::path root_;
  Publisher publisher_;
};

}  // namespace brisvale
