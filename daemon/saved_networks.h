// Saved networks ("slots") and this device's identity on disk.
//
// The data directory holds "active" (the active slot id and a newline) and
// "networks", one directory per saved network named by its slot id
// ("net-" and 12 lower-case hex digits). A slot holds this device's id in
// that network ("device-id", created once), the account that says how to
// come back to the network ("github-account.json"), the cached membership,
// the file key store ("keys") and the other subsystems' per-network state.
//
// Files that are rewritten ("active", "github-account.json") go through a
// uniquely named temporary file in the same directory (mode 0600, synced,
// renamed over the old one; removed on every way out), so a crash leaves the
// old content or the new one. "device-id" and copied keys appear whole or
// not at all.
//
// Threads: slot files are written only from the daemon's command loop and
// from start-up, one at a time; SavedNetworks and SlotWithAccount only read
// and may run on any thread. Nothing here takes a lock.
//
// (The namespace is not the directory's name: the C library declares a
// function called daemon, which a namespace of that name would collide
// with in every file that includes <unistd.h>.)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/records.h"
#include "engine/daemon_seams.h"
#include "keystore/keystore.h"

namespace dovand {

inline constexpr std::string_view kNetworksDirName = "networks";
inline constexpr std::string_view kActiveFileName = "active";
inline constexpr std::string_view kDeviceIDFileName = "device-id";
inline constexpr std::string_view kAccountFileName = "github-account.json";
inline constexpr std::string_view kKeysDirName = "keys";

inline constexpr std::string_view kSlotIDPrefix = "net-";
inline constexpr std::string_view kDeviceIDPrefix = "dev-";
inline constexpr size_t kSlotIDBytes = 6;
inline constexpr size_t kDeviceIDBytes = 6;
inline constexpr mode_t kIdentityFileMode = 0600;
inline constexpr mode_t kStateFileMode = 0600;
inline constexpr mode_t kStateDirMode = 0700;

// The account kind of the hosted control plane; every other kind is the
// GitHub lane.
inline constexpr std::string_view kHostedKind = "hosted";

// The saved account: "github-account.json", for both kinds of control plane.
// Written indented by two spaces with a newline; empty keys left out.
struct Account {
  std::string kind;        // "kind": "hosted", or empty for a GitHub network
  std::string owner;       // "owner": the repository's GitHub owner
  std::string repo;        // "repo": the repository's name
  std::string worker_url;  // "worker_url": the hosted control plane's address
  std::string network_id;  // "network_id": the hosted network id
  std::string group_id;    // "group_id": the team network joined through, if any

  bool Hosted() const { return kind == kHostedKind; }
  // Hosted: a worker address and a network id; otherwise an owner and a
  // repository.
  base::Status Validate() const;

  bool operator==(const Account&) const = default;
};

// The control API's row of a saved network (control/records.h).
using SavedNetwork = control::SavedNetwork;

// Whether id has the slot-id form ("net-" and 12 lower-case hex digits).
// An id read from disk or taken from a request is used in a path only
// after passing this.
bool IsSlotID(std::string_view id);

// The slot's directory: data_dir/networks/slot_id.
std::filesystem::path SlotDir(const std::filesystem::path& data_dir, std::string_view slot_id);

// A new slot id from the secure random source.
base::Result<std::string> MintSlotID();

// The slot directories' names, sorted; none without "networks".
base::Result<std::vector<std::string>> ListSlots(const std::filesystem::path& data_dir);

// The active slot id; empty when "active" is missing or empty, when it does
// not hold a slot id, or when that slot's directory is missing.
base::Result<std::string> ActiveSlot(const std::filesystem::path& data_dir);

// Marks slot_id active, or removes the marker when slot_id is empty. An id
// that is not of the slot-id form is refused.
base::Status SetActiveSlot(const std::filesystem::path& data_dir, std::string_view slot_id);

// The first slot, in ListSlots order, whose account loads and passes test;
// empty when none. A failed listing is logged ("saved networks: ...").
std::string SlotWithAccount(const std::filesystem::path& data_dir,
                            const std::function<bool(const Account&)>& test,
                            const engine::Logf& logf);

// Gives slot `to` the device id of slot `from` and, when `from` keeps its
// key in a file, a copy of that key file.
base::Status InheritIdentity(const std::filesystem::path& data_dir, std::string_view from,
                             std::string_view to);

// Moves an old single-network layout ("device-id" directly in the data
// directory) into a new slot that becomes active; returns the active slot
// id (empty when none). A run cut short by a crash is finished by the next
// one, into the same slot.
base::Result<std::string> MigrateLegacyLayout(const std::filesystem::path& data_dir,
                                              const engine::Logf& logf);

// The slot's device id, minted and created exclusively on first use (two
// racing starts end with one id).
base::Result<std::string> DeviceIDIn(const std::filesystem::path& slot_dir);
// The device id in a "device-id" file, checked to be a name a device can be
// filed under.
base::Result<std::string> ReadDeviceID(const std::filesystem::path& path);
// A new device id ("dev-" and 12 lower-case hex digits).
base::Result<std::string> MintDeviceID();

base::Status SaveAccount(const std::filesystem::path& slot_dir, const Account& account);
base::Result<Account> LoadAccount(const std::filesystem::path& slot_dir);

// A hosted account still on the retired control plane address (byte for
// byte) is saved again with the standard address; returns the account in
// use afterwards. Other accounts come back unchanged.
Account MigrateLegacyHostedAccount(const std::filesystem::path& slot_dir, const Account& account,
                                   std::string_view retired_url, std::string_view standard_url,
                                   const engine::Logf& logf);

// The saved networks for the control API, ordered by slot id; slots whose
// account does not load are left out. Never fails: problems are logged
// ("saved networks: ...") and give less.
std::vector<SavedNetwork> SavedNetworks(const std::filesystem::path& data_dir,
                                        const engine::Logf& logf);

// Forgets a leaving slot's secrets in its key store. Keychain items are
// keyed by the device id alone, and a slot made by InheritIdentity shares
// its device id with the slot it came from; while another saved slot holds
// the same device id, the keychain items stay. Returns whether the store
// was told to forget.
base::Result<bool> ForgetSlotSecrets(const std::filesystem::path& data_dir,
                                     std::string_view slot_id, keystore::Store& store,
                                     std::string_view device_id);

}  // namespace dovand
