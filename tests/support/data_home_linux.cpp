// The data home of the XDG base-directory rules.
#include "support/data_home.hpp"

namespace brisvale::testing {

std::filesystem::path defaultRootInHome(const std::filesystem::path& home) {
  return home / ".local/share/Brisvale/Client";
}

ScopedDataHome::ScopedDataHome(const std::filesystem::path& folder)
    : variable_("XDG_DATA_HOME", folder.string()), root_(folder / "Brisvale" / "Client") {}

}  // namespace brisvale::testing
