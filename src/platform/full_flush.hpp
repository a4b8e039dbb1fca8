// The flush under every durable write: the file's data and metadata written to the medium
// itself, not only handed to the drive. Used by files_posix.cpp alone.
#pragma once

namespace brisvale::platform {

// Writes what the open file or folder `fd` holds to the disk, and waits until the disk
// holds it where a power loss does not take it: 0 then, else -1 with errno set, as fsync.
int fullFlush(int fd);

}  // namespace brisvale::platform
