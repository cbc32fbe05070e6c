// The tests every store applies first, and the choice of store for a key
// directory.
#include "keystore/keystore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/encoding.h"
#include "base/text.h"

namespace keystore {

namespace {

// The first executable regular file called name in a directory of PATH.
std::filesystem::path LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    const std::filesystem::path candidate =
        std::filesystem::path(dir.empty() ? "." : std::string(dir)) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
      return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

bool HoldsKeyFile(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.ends_with(".key")) return true;
  }
  return false;
}

}  // namespace

base::Status ValidateDeviceID(std::string_view device_id) {
  if (device_id.empty()) return base::Failf("device id is empty");
  if (device_id == "." || device_id == ".." ||
      device_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
      device_id.front() == '-') {
    return base::Failf("device id {} is not a bare name", base::Quote(device_id));
  }
  return base::Ok();
}

base::Status ValidateToken(std::string_view token) {
  if (token.empty()) return base::Failf("token is empty");
  if (token.find_first_of("\r\n") != std::string_view::npos)
    return base::Failf("token carries a line break");
  // What the loaders give back is trimmed and cut at kMaxSecretBytes; a token
  // that would come back different is refused here instead.
  if (token.size() > kMaxSecretBytes)
    return base::Failf("token is {} bytes, longer than the {} a store keeps", token.size(),
                       kMaxSecretBytes);
  if (base::TrimSpace(token).size() != token.size())
    return base::Failf("token begins or ends with white space");
  return base::Ok();
}

base::Status ValidateKey(std::string_view key) {
  auto raw = base::Base64Decode(key);
  if (!raw) return base::Failf("stored value is not valid base64");
  if (raw->size() != engine::kKeyLen)
    return base::Failf("stored value decodes to {} bytes, want {}", raw->size(), engine::kKeyLen);
  return base::Ok();
}

std::shared_ptr<Store> Open(const std::filesystem::path& dir) {
  const char* choice = std::getenv(std::string(kStoreVariable).c_str());
  if (choice && std::string_view(choice) == "file") return std::make_shared<FileStore>(dir);
  // A device that began with files stays on files.
  if (HoldsKeyFile(dir)) return std::make_shared<FileStore>(dir);
  if (auto security = LookPath("security"); !security.empty())
    return std::make_shared<KeychainStore>(security);
  return std::make_shared<FileStore>(dir);
}

}  // namespace keystore
