#pragma once

#include <filesystem>
#include <memory>

namespace brisvale::platform {

// Writes the data of the regular file at `file` to the disk and waits for it, without the
// file-system metadata a flush commits: a first pass over many files, so that their
// flushes then find only metadata to commit, all of it at once. Where the system has no
// such call, it does nothing and the flush does all the work. A failure (the disk's error
// included, which the flush would then no longer see) throws
// std::filesystem::filesystem_error.
void writeBackAndWait(const std::filesystem::path& file);

// A head start for flushTree. While the object lives, every file that is written and
// closed anywhere under a folder is handed to the disk at once, instead of waiting in
// memory until a flush asks for it: the disk then writes the first files of an unpacked
// build while the rest are still being unpacked, and the flush that follows finds little
// left to do. It never waits for the disk and reports nothing; a file it misses is simply
// written later, by the flush.
class EarlyWriteBack {
 public:
  // Starts watching `folder` and the folders made in it, on a thread of its own.
  explicit EarlyWriteBack(const std::filesystem::path& folder);
  EarlyWriteBack(const EarlyWriteBack&) = delete;
  EarlyWriteBack& operator=(const EarlyWriteBack&) = delete;
  // Stops watching and waits for the thread; never throws, since nothing depends on it.
  ~EarlyWriteBack();

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace brisvale::platform
