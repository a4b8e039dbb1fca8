// The epoch gate: release-signing keys only ever move forward. The root keeps the highest
// key epoch (manifest/certificate.hpp) it has accepted in a freshly fetched manifest, and
// a fresh manifest signed under a lower epoch, or by the built-in key (epoch 0) once a
// certified key has been accepted, is refused: a replaced key, leaked or not, then signs
// nothing this launcher installs. Stored state files are not held to it, so the builds
// installed before a rotation stay launchable and a rollback to them keeps working.
#pragma once

#include <cstdint>
#include <string_view>

#include "manifest/publisher.hpp"
#include "manifest/verify.hpp"
#include "store/install_tools.hpp"
#include "store/root_layout.hpp"

namespace brisvale {

// The epoch the root holds: 0 when its file is missing or damaged, which is never a reason
// to fail, since a damaged record only loses the ratchet's past, never trust.
std::int64_t acceptedKeyEpoch(const RootLayout& layout) noexcept;

// The gate every freshly fetched manifest passes: verifiedManifest with the expiry enforced,
// then the refusal, with signatureInvalid, of an epoch below the root's. Writes nothing.
VerifiedManifest freshManifest(std::string_view document, const Publisher& publisher,
                               const RootLayout& layout);

// Records `epoch` as accepted when it is above the root's, by an atomic write of
// `tools.writeStateFile`; refuses, with signatureInvalid, one below it. Called under the
// update lock, so that no two writers lower each other's record; a write failure passes up.
void admitKeyEpoch(const RootLayout& layout, const InstallTools& tools, std::int64_t epoch);

}  // namespace brisvale
