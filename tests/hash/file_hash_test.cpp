#include "hash/file_hash.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "support/support.hpp"

namespace brisvale {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// The reference: OpenSSL's one-shot digest of the whole content in one piece.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string randomBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    byte = static_cast<char>(random());
  }
  return bytes;
}

std::size_t openDescriptors() {
  auto entries = fs::directory_iterator("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(fs::begin(entries), fs::end(entries)));
}

TEST(FileHashTest, KnownDigests) {
  TemporaryFolder folder;
  struct Case {
    std::string content;
    std::string hash;
  };
  for (const Case& c :
       {Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}) {
    testing::writeFile(folder / "file", c.content);
    EXPECT_EQ(fileHash(folder / "file"), c.hash);
  }
}

TEST(FileHashTest, ChunkedHashEqualsTheHashInOnePiece) {
  TemporaryFolder folder;
  const std::string content = randomBytes(3 * kHashChunk + 1);
  for (std::size_t size : {std::size_t{1}, kHashChunk - 1, kHashChunk, kHashChunk + 1,
                           3 * kHashChunk, 3 * kHashChunk + 1}) {
    SCOPED_TRACE(size);
    std::string bytes = content.substr(0, size);
    testing::writeFile(folder / "file", bytes);
    std::string hash = fileHash(folder / "file");
    EXPECT_EQ(hash, sha256Hex(bytes));
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(FileHashTest, OpenAndReadFailuresAreTheFileSystemsOwnAndLeaveNothingOpen) {
  TemporaryFolder folder;
  fs::create_directory(folder / "folder");
  struct Case {
    fs::path path;
    std::errc error;
  };
  std::size_t before = openDescriptors();
  // A folder opens for reading and fails on the first read.
  for (const Case& c : {Case{folder / "missing", std::errc::no_such_file_or_directory},
                        Case{folder / "folder", std::errc::is_a_directory}}) {
    SCOPED_TRACE(c.path);
    try {
      fileHash(c.path);
      ADD_FAILURE() << "hashed";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), c.error);
      EXPECT_EQ(error.path1(), c.path);
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace brisvale
