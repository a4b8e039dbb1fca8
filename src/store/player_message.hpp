// What the player reads of a failure. Errors travel up as their own types; the front ends
// turn one into a sentence here, in one place, and keep its technical text beside it for
// support (the window's tooltip, brisvale-update -v).
#pragma once

#include <exception>
#include <filesystem>
#include <string>

namespace brisvale {

struct PlayerMessage {
  // The sentence shown: an UpdateFailure's own message, a Chinese sentence for a network,
  // file or JSON error, or else the error's own text.
  std::string sentence;
  // The error's own text, what() exactly.
  std::string technical;

  // Whether the technical text says more than the sentence.
  bool hasDetail() const { return technical != sentence; }
  bool operator==(const PlayerMessage&) const = default;
};

// The message for `error`. A file is named by its path within `root`, the install root,
// or by its own name when it lies elsewhere.
PlayerMessage playerMessage(const std::exception& error, const std::filesystem::path& root);

// The message when the game would not start because of `error`: both texts prefixed with
// "启动失败：".
PlayerMessage launchFailedMessage(const std::exception& error, const std::filesystem::path& root);

}  // namespace brisvale
