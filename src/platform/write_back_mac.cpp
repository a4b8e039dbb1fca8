// The system offers no call that writes a file's data back without its metadata, and no way
// to start the write-back of a file without waiting for it (what sync_file_range does on
// Linux): both steps do nothing here, and the full flush of each file does all the writing.
// The cost is the head start: on Linux the disk writes an unpacked build's first files
// while the rest are still being unpacked, so the flush that follows finds little left to
// do; here the flush writes every byte of the build after the unpacking has ended, which
// adds about the time the disk takes to write the build to each install (bench/run flush
// shows the difference on Linux, with and without the early write-back).
#include "platform/write_back.hpp"

namespace brisvale::platform {

void writeBackAndWait(const std::filesystem::path&) {}

struct EarlyWriteBack::Watch {};

EarlyWriteBack::EarlyWriteBack(const std::filesystem::path&) {}

EarlyWriteBack::~EarlyWriteBack() = default;

}  // namespace brisvale::platform
