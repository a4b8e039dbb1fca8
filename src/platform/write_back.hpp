#pragma once

#include <filesystem>
#include <memory>

namespace brisvale::platform {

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
