#include "support/bundle.hpp"

#include "hash/file_hash.hpp"
#include "hash/sha256.hpp"
#include "publish/pack.hpp"
#include "publish/package_index.hpp"
#include "publish/seal.hpp"
#include "support/support.hpp"

namespace brisvale::testing {

namespace fs = std::filesystem;

fs::path makeBundle(const fs::path& folder, const std::map<std::string, std::string>& extraFiles) {
  fs::path app = folder / "NewGame.app";
  fs::create_directories(app / "Contents" / "MacOS");
  fs::create_directories(app / "Contents" / "Resources" / "maps");
  fs::create_directories(app / "Contents" / "Resources" / "empty");
  writeFile(app / "Contents" / "MacOS" / "NewGame", "#!/bin/sh\necho game \"$@\"\n");
  fs::permissions(app / "Contents" / "MacOS" / "NewGame", fs::perms::owner_exec,
                  fs::perm_options::add);
  writeFile(app / "Contents" / "Info.plist", "<plist><dict/></plist>\n");
  writeFile(app / "Contents" / "Resources" / "maps" / "harbour.map", std::string(70000, 'm'));
  for (const auto& [path, content] : extraFiles) {
    fs::create_directories((app / path).parent_path());
    writeFile(app / path, content);
  }
  return app;
}

fs::path makeSealedBundle(const fs::path& folder) {
  fs::path app = makeBundle(folder);
  seal(app, codeKeys().privateKeyPem);
  return app;
}

std::string TestPackage::path() const {
  return release.url->substr(release.url->find("/releases/"));
}

TestPackage packageOf(const fs::path& app, std::int64_t build, const fs::path& work) {
  const fs::path archive = work / ("build-" + std::to_string(build) + ".zip");
  fs::remove(archive);
  pack(app, archive);
  std::int64_t unpacked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(app)) {
    if (entry.is_regular_file()) {
      unpacked += static_cast<std::int64_t>(entry.file_size());
    }
  }
  return packageOfArchive(archive, build, unpacked);
}

TestPackage packageOfArchive(const fs::path& archive, std::int64_t build,
                             std::int64_t unpackedBytes) {
  TestPackage package;
  package.zip = readFile(archive);
  package.release = sampleRelease(build);
  package.release.bytes = static_cast<std::int64_t>(package.zip.size());
  package.release.unpacked_bytes = unpackedBytes;
  package.release.sha256 = fileHash(archive);
  package.manifest = signedManifest(package.release);
  return package;
}

std::string addChunkIndex(TestPackage& package, const fs::path& work) {
  const fs::path archive = work / "indexed.zip";
  writeFile(archive, package.zip);
  const ChunkIndex index = makeChunkIndex(archive);
  fs::remove(archive);
  std::string bytes = encodeChunkIndex(index);
  package.release.delta = PackageDelta{
      .bytes = static_cast<std::int64_t>(bytes.size()),
      .sha256 = hexOf(sha256Of(bytes)),
      .chunk_min = index.chunker.min,
      .chunk_avg = index.chunker.avg,
      .chunk_max = index.chunker.max,
  };
  package.manifest = signedManifest(package.release);
  return bytes;
}

}  // namespace brisvale::testing
