// The repair of the active build: its files checked against its seal, and when they do not
// hold, the same build installed again from the manifest it came with and swapped in for the
// damaged folder. Internal to the store but for repairText, which both front ends show.
//
// runRepair takes the update lock and clears what killed writers left, as an install does,
// and reads "active.json" (a damaged one passes up: only an install of a fresh release mends
// that). The build is intact when its "release.json" names the same package, its bundle's
// seal holds and its game program is executable; then nothing changes. Otherwise the
// package is staged and checked by the install's own stageAndCheck, seeded from the build's
// intact files where the manifest offers a chunk index, and the checked content takes the
// version folder's name in one exchange of the two folders. The name never changes, so the
// state files, which name the folder by its build, stay exactly as they were, and a root a
// repair touched reads as any other. The damaged tree leaves by the stage, which a killed
// repair leaves to the next writer's removeLeftovers: at every moment the folder's name
// holds one whole tree, the damaged one or the checked one.
#pragma once

#include <stop_token>
#include <string>

#include "store/transaction.hpp"
#include "store/updater.hpp"

namespace brisvale {

// Updater::repair, as documented there.
RepairResult runRepair(const StoreSetup& store, const Updater::InstallProgress& progress,
                       const std::stop_token& stop);

// What the player reads of a repair that succeeded: "游戏文件完好，无需修复 · " or
// "已修复 · " and the version.
std::string repairText(const RepairResult& result);

}  // namespace brisvale
