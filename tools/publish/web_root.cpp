#include "publish/web_root.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <stdexcept>

#include "manifest/base64.hpp"
#include "platform/files.hpp"

namespace brisvale {

namespace fs = std::filesystem;

fs::path manifestTarget(const fs::path& webRoot, const TargetPlatform& platform) {
  return webRoot / fs::path(platform.manifestPath).relative_path();
}

Release releaseOf(std::string_view document) {
  Envelope envelope = decodeEnvelope(document);
  auto payload = decodeBase64(envelope.payload);
  if (!payload) {
    throw std::runtime_error("the manifest's payload is not base64: not a signed manifest");
  }
  return decodeRelease(*payload);
}

std::optional<Release> publishedRelease(const fs::path& webRoot, const TargetPlatform& target) {
  try {
    return releaseOf(platform::readFile(manifestTarget(webRoot, target)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string packageFileName(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    throw std::runtime_error("not a URL: " + std::string(url));
  }
  const std::string path = parsed->path();
  return path.substr(path.rfind('/') + 1);
}

NewFolders::~NewFolders() {
  for (const fs::path& folder : made_) {
    std::error_code ignored;
    fs::remove(folder, ignored);  // removes only an empty folder
  }
}

void NewFolders::make(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code error;
  for (fs::path at = folder; !at.empty() && !fs::exists(at, error); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) {
      break;
    }
  }
  std::reverse(missing.begin(), missing.end());
  for (const fs::path& at : missing) {
    if (fs::create_directory(at)) {
      made_.insert(made_.begin(), at);
    }
  }
}

}  // namespace brisvale
