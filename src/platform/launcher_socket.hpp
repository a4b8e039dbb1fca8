// Where a running launcher window can be found by a second start of the launcher, so that an
// account has one window on its install root.
#pragma once

#include <filesystem>
#include <string>

namespace brisvale::platform {

// The path of the local socket at which the launcher working on `root` answers. It is
// this account's alone: in its private runtime folder where the system gives one, else in the
// temporary folder under a name that carries the account's user id. Another install root
// (a test's, say) has another path. Choosing it creates nothing.
std::string launcherSocketPath(const std::filesystem::path& root);

// The folder that path lies in: the account's private runtime or temporary folder where the
// system gives one, else the shared temporary folder.
std::filesystem::path launcherSocketFolder();

// Whether `path` is a socket owned by this account: only then is whatever answers there this
// account's own launcher rather than a name another account took first.
bool isOwnSocket(const std::string& path);

}  // namespace brisvale::platform
