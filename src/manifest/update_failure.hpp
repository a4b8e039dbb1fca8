// The system's own failures: a kind the code branches on, and the finished sentence the
// player reads for it. Every such sentence is written here once, whichever layer raises it;
// the manifest library holds it as the lowest layer that does.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace brisvale {

enum class FailureKind {
  // The manifest.
  updateUnavailable,  // no answer from the manifest's own URL, or no URL at all
  manifestTooLarge,
  signatureInvalid,
  incompatible,  // another schema or platform, a bad build number, expired
  contentInvalid,
  downgradeBlocked,  // the publisher offers a lower build than the active one
  noPackage,         // the release offers no package; the detail is its notes
  // The package.
  downloadTooLarge,
  packageNotOffered,  // the server answered the package's URL with other than 200
  packageCorrupt,     // another size or SHA-256 than the release names
  unsafePath,
  symbolicLink,
  checkFailed,  // a check or checking tool refused; the detail says what it said
  noGameProgram,
  // The install root.
  cannotLock,
  lockHeld,
  installDowngrade,  // the release to install is lower than the active build
  folderMismatch,    // a build's folder holds another release than the one offered
  folderExists,
  diskSpace,  // the detail is the megabytes to free
  previousUnavailable,
  nothingInstalled,
  // Repair.
  repairPackageGone,  // the server no longer offers the active build's package
  gameRunning,        // a game runs from the folder that would be replaced
  nothingToRollBack,  // a rollback asked for where no build was active before the current one
  // The command-line tool.
  outputFailed,  // standard output could not be written whole (a full disk, a closed pipe)
};

// The sentence for `kind`. A kind that takes a detail (noPackage, checkFailed, diskSpace)
// has it in its place in the sentence; the others take none.
std::string failureMessage(FailureKind kind, std::string_view detail = {});

// Its text is a finished sentence for the player and is shown unchanged.
class UpdateFailure : public std::exception {
 public:
  explicit UpdateFailure(FailureKind kind, std::string_view detail = {})
      : kind_(kind), message_(failureMessage(kind, detail)) {}
  FailureKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  FailureKind kind_;
  std::string message_;
};

}  // namespace brisvale
