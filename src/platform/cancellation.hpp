// The system layer's name for abandoned work (base/cancellation.hpp): the work spread over
// threads in src/base stops with the same error the system calls here end with.
#pragma once

#include "base/cancellation.hpp"

namespace brisvale::platform {

using brisvale::cancelled;
using brisvale::stopIfRequested;

}  // namespace brisvale::platform
