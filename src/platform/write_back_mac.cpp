// The system offers no call that writes a file's data back without its metadata; the
// flush does all the work.
#include "platform/write_back.hpp"

namespace brisvale::platform {

void writeBackAndWait(const std::filesystem::path&) {}

struct EarlyWriteBack::Watch {};

EarlyWriteBack::EarlyWriteBack(const std::filesystem::path&) {}

EarlyWriteBack::~EarlyWriteBack() = default;

}  // namespace brisvale::platform
