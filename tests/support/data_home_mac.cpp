// The home folder's Application Support, which nothing but HOME moves.
#include "support/data_home.hpp"

namespace brisvale::testing {

std::filesystem::path defaultRootInHome(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "Brisvale" / "Client";
}

ScopedDataHome::ScopedDataHome(const std::filesystem::path& folder)
    : variable_("HOME", folder.string()), root_(defaultRootInHome(folder)) {}

}  // namespace brisvale::testing
