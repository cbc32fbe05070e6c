// The key and token store: each device's WireGuard private key and its
// control-plane credential (the "token"), per saved network.
//
// Two forms behind one interface. The file store keeps "<device id>.key" and
// "<device id>.token" (mode 0600) in the saved network's "keys" directory;
// the keychain store keeps generic-password items of service "coravel" (the
// key under the device id, the token under "token:" and the device id),
// driven through the `security` tool. Open picks one for a directory; the
// daemon opens one per saved network and hands it to the engine and to
// enrolment as their key source.
//
// A key is made on first use and never replaced here; only Forget removes
// it. A token is replaced whole by each SaveToken.
//
// Secrets: no error text or log line carries a key or a token, and the
// keychain store passes secrets to the tool on its standard input only,
// never in an argument or the environment.
//
// Threads: the stores hold no lock and no state beyond their directory or
// tool settings; every method may be called from any thread. Two first
// calls of the file store's PrivateKey for one device end with one key.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/keys.h"

namespace keystore {

inline constexpr mode_t kKeyFileMode = 0600;
inline constexpr mode_t kKeyDirMode = 0700;
// A stored secret is read up to this many bytes; a longer token is refused
// when it is saved, so that what is loaded is what was saved.
inline constexpr size_t kMaxSecretBytes = 1024;
// The `security` tool's exit status for an item that does not exist.
inline constexpr int kItemNotFoundExit = 44;
// The keychain items' service.
inline constexpr std::string_view kService = "coravel";
// The environment variable that pins the file store ("file").
inline constexpr std::string_view kStoreVariable = "CORAVEL_KEYSTORE";

// No token is saved for the device (wrapped: "keystore: no token is stored
// for this device").
inline const base::Error ErrNoToken = base::NewSentinel("no token is stored for this device");

class Store : public engine::Keystore {
 public:
  // Removes the device's key and token; nothing stored is no error.
  virtual base::Status Forget(std::string_view device_id) = 0;
  // The saved token; an error matching ErrNoToken when none is saved.
  virtual base::Result<std::string> LoadToken(std::string_view device_id) = 0;
  // PrivateKey (engine::Keystore): the stored key, made and stored first
  // when there is none.
  // Replaces the device's token. A token is non-empty, holds no line break
  // and no white space at its ends, and is at most kMaxSecretBytes long.
  virtual base::Status SaveToken(std::string_view device_id, std::string_view token) = 0;
};

// Files in one directory (made with mode 0700 on the first write).
class FileStore final : public Store {
 public:
  explicit FileStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  base::Status Forget(std::string_view device_id) override;
  base::Result<std::string> LoadToken(std::string_view device_id) override;
  base::Result<PrivateKeyResult> PrivateKey(std::string_view device_id) override;
  base::Status SaveToken(std::string_view device_id, std::string_view token) override;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Keychain items through the `security` tool at security_path. keychain
// names the keychain file to use, empty for the user's default search list.
class KeychainStore final : public Store {
 public:
  KeychainStore(std::filesystem::path security_path, std::filesystem::path keychain = {})
      : security_(std::move(security_path)), keychain_(std::move(keychain)) {}

  base::Status Forget(std::string_view device_id) override;
  base::Result<std::string> LoadToken(std::string_view device_id) override;
  base::Result<PrivateKeyResult> PrivateKey(std::string_view device_id) override;
  base::Status SaveToken(std::string_view device_id, std::string_view token) override;

  const std::filesystem::path& security() const { return security_; }

 private:
  base::Result<std::string> Find(const std::string& account);
  base::Status Remove(const std::string& account);
  base::Status Add(const std::string& account, std::string_view secret);
  base::Result<std::string> Run(std::vector<std::string> args);

  std::filesystem::path security_;
  std::filesystem::path keychain_;
};

// The store for a saved network's key directory: the file store when
// CORAVEL_KEYSTORE is exactly "file" or dir already holds a "*.key" file,
// else the keychain store when `security` is on the executable search path
// (with the default keychain), else the file store. Never fails.
std::shared_ptr<Store> Open(const std::filesystem::path& dir);

// The tests the stores apply before touching anything ("keystore: " is put
// before them by the stores).
base::Status ValidateDeviceID(std::string_view device_id);
base::Status ValidateToken(std::string_view token);
base::Status ValidateKey(std::string_view key);

}  // namespace keystore
