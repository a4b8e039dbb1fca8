// The code seal of a game bundle: Contents/_CodeSignature/CodeResources holds a signed
// envelope (the same form as a release manifest) whose payload lists every folder and
// regular file of the bundle with its SHA-256 and executable bit. A bundle verifies only if
// it holds exactly what its seal lists, and the seal is signed by the code-signing key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brisvale {

inline constexpr char kSealPath[] = "Contents/_CodeSignature/CodeResources";

// The seal payload for `bundle` as it is now: {"folders": [...], "files": [{"path",
// "sha256", "executable"}, ...]}, both lists sorted by the bytes of their paths. Throws
// std::runtime_error naming the path when the bundle holds a symbolic link, another file
// type or a name the launcher refuses, since such a bundle could never verify.
std::string sealPayload(const std::filesystem::path& bundle);

// Writes the bundle's seal, signed with the PEM private key, replacing any earlier one.
void seal(const std::filesystem::path& bundle, std::string_view codeSigningPrivateKeyPem);

// Checks `bundle` against its seal and `codeSigningPublicKeyPem`. A failure throws
// UpdateFailure "安装校验失败：" and a short reason naming the offending path, the way a
// failed checking tool would report it. Files are hashed on all cores.
void verifySeal(const std::filesystem::path& bundle, std::string_view codeSigningPublicKeyPem);

}  // namespace brisvale
