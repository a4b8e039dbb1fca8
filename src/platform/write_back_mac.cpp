// The system offers no call that starts a file's write-back without waiting for it; the
// flush does all the work.
#include "platform/write_back.hpp"

namespace brisvale::platform {

struct EarlyWriteBack::Watch {};

EarlyWriteBack::EarlyWriteBack(const std::filesystem::path&) {}

EarlyWriteBack::~EarlyWriteBack() = default;

}  // namespace brisvale::platform
