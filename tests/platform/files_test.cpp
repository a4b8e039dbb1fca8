#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/write_back.hpp"
#include "support/support.hpp"

namespace brisvale::platform {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// What an unpacked build may hold besides files and folders is passed over, never opened:
// a FIFO would block the flush, a link would take it out of the tree.
TEST(FlushTreeTest, FlushesFilesAndFoldersAndPassesOverEverythingElse) {
  TemporaryFolder folder;
  const fs::path tree = folder / "tree";
  {
    // Written while the early write-back watches, in folders made meanwhile.
    EarlyWriteBack writeBack(tree.parent_path());
    fs::create_directories(tree / "a" / "b");
    for (const char* file : {"one", "a/two", "a/b/three"}) {
      std::ofstream(tree / file) << std::string(100000, 'x');
    }
  }
  ASSERT_EQ(::mkfifo((tree / "a" / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder / "outside-fifo").c_str(), 0600), 0);
  fs::create_symlink(folder / "outside-fifo", tree / "link");
  EXPECT_NO_THROW(flushTree(tree));
  EXPECT_EQ(fs::file_size(tree / "a" / "b" / "three"), 100000u);

  try {
    flushTree(folder / "missing");
    ADD_FAILURE() << "a missing folder was flushed";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
}  // namespace brisvale::platform
