// Where the platform's default install root lies, for tests that use it: each system
// chooses it by its own rules (data_home_linux.cpp, data_home_mac.cpp).
#pragma once

#include <filesystem>

#include "support/support.hpp"

namespace brisvale::testing {

// The default install root of a user whose home folder is `home` and who set nothing else.
std::filesystem::path defaultRootInHome(const std::filesystem::path& home);

// For its life, points the default install root into `folder`, through the one variable the
// platform reads for it, and says where the root then is.
class ScopedDataHome {
 public:
  explicit ScopedDataHome(const std::filesystem::path& folder);
  const std::filesystem::path& root() const { return root_; }

 private:
  ScopedVariable variable_;
  std::filesystem::path root_;
};

}  // namespace brisvale::testing
