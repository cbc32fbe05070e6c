// Saved networks on disk: slots, the active marker, the saved account, the
// device id and the migration of the old single-network layout.
#include "daemon/saved_networks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "membership/snapshot.h"

namespace dovand {

namespace {

namespace fs = std::filesystem;

// Small files here are a line or a short JSON object; a bigger one is not
// ours.
constexpr size_t kMaxStateFileBytes = 1 << 20;

// The legacy layout's entries, in the order they are moved. "device-id"
// goes last: while it is still at the top, the move is unfinished.
constexpr std::string_view kLegacyEntries[] = {kAccountFileName, membership::kCacheFileName,
                                               kKeysDirName, kDeviceIDFileName};

// Lets callers pass an empty callback when they want no log lines.
void Log(const engine::Logf& logf, std::string_view line) {
  if (logf) logf(line);
}

// Writes a rewritten state file: a unique temporary file beside it, synced,
// mode 0600, renamed over it; the temporary file is removed on every path.
// Errors name the file being replaced.
base::Status ReplaceStateFile(const fs::path& path, std::string_view data) {
  // Created in the target's own directory because a rename replaces a file atomically only within
  // one file system.
  auto tmp = base::TempFile::Create(path.parent_path(), path.filename().string() + ".tmp");
  if (!tmp)
    return base::Fail(
        base::Wrapf(tmp.error(), "dovand: create {}: {}", path.string(), tmp.error()));
  // The braced list runs all three calls in order before the loop looks at any result, so the file
  // is closed even if the write failed, and the first failure is the one reported.
  for (auto st : {tmp->Write(data), tmp->Sync(), tmp->Close()}) {
    if (!st)
      return base::Fail(base::Wrapf(st.error(), "dovand: write {}: {}", path.string(), st.error()));
  }
  // Set before the rename, so the file never appears under its final name with another mode.
  if (auto st = tmp->Chmod(kStateFileMode); !st)
    return base::Fail(
        base::Wrapf(st.error(), "dovand: set the mode of {}: {}", path.string(), st.error()));
  if (auto st = tmp->RenameOver(path); !st)
    return base::Fail(base::Wrapf(st.error(), "dovand: replace {}: {}", path.string(), st.error()));
  return base::Ok();
}

// Leaves empty fields out, which LoadAccount reads back as empty, so the round trip loses nothing.
// An account with only owner "o" and repo "r" gives just those two keys, in the order of the
// table.
nlohmann::ordered_json AccountJSON(const Account& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  const std::pair<const char*, const std::string*> fields[] = {{"kind", &a.kind},
                                                               {"owner", &a.owner},
                                                               {"repo", &a.repo},
                                                               {"worker_url", &a.worker_url},
                                                               {"network_id", &a.network_id},
                                                               {"group_id", &a.group_id}};
  for (const auto& [key, value] : fields) {
    if (!value->empty()) j[key] = *value;
  }
  return j;
}

// Any stat failure counts as no directory, whatever the cause.
bool HasSlotDir(const fs::path& data_dir, std::string_view slot_id) {
  struct stat st {};
  return ::stat(SlotDir(data_dir, slot_id).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The length must be exact, two digits for each of the kSlotIDBytes bytes, and only lowercase hex
// is accepted. The part after the prefix can therefore hold no slash or dot, which is what lets
// ActiveSlot use file contents as a path element.
bool IsSlotID(std::string_view id) {
  if (!id.starts_with(kSlotIDPrefix) || id.size() != kSlotIDPrefix.size() + 2 * kSlotIDBytes)
    return false;
  return std::all_of(id.begin() + kSlotIDPrefix.size(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Does not check slot_id. A path joined with an absolute right side drops the left one, so text
// from outside has to pass IsSlotID first, as it does in ActiveSlot.
fs::path SlotDir(const fs::path& data_dir, std::string_view slot_id) {
  return data_dir / kNetworksDirName / std::string(slot_id);
}

// Hex encoding gives two characters for each byte, the length IsSlotID asks for.
base::Result<std::string> MintSlotID() {
  return std::string(kSlotIDPrefix) + base::HexEncode(base::RandomBytes(kSlotIDBytes));
}

base::Result<std::string> MintDeviceID() {
  return std::string(kDeviceIDPrefix) + base::HexEncode(base::RandomBytes(kDeviceIDBytes));
}

// Returns the names of the directories under the networks directory, without testing them with
// IsSlotID. Before the first network is saved that directory does not exist, which gives an empty
// list and not an error.
base::Result<std::vector<std::string>> ListSlots(const fs::path& data_dir) {
  const fs::path dir = data_dir / kNetworksDirName;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::Fail(
        base::Wrap(base::PathError("open", dir, errno), "dovand: list saved networks"));
  }
  std::vector<std::string> slots;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Directories only, as they are (a link to one is not a slot).
    if (::lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) slots.push_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0)
    return base::Fail(
        base::Wrap(base::PathError("readdirent", dir, err), "dovand: list saved networks"));
  // readdir promises no order; sorting makes SlotWithAccount's first match and the rows of
  // SavedNetworks the same on each call.
  std::sort(slots.begin(), slots.end());
  return slots;
}

// Gives an empty string for no active network: no marker, a malformed id, or an id whose directory
// is gone. Only a marker that exists but cannot be read is an error.
base::Result<std::string> ActiveSlot(const fs::path& data_dir) {
  auto text = base::ReadFileCapped(data_dir / kActiveFileName, kMaxStateFileBytes);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::string();
    return base::Fail(base::Wrap(text.error(), "dovand: read the active network"));
  }
  // Trimming drops the newline that SetActiveSlot writes after the id.
  const std::string id(base::TrimSpace(*text));
  // Whatever the file says is a path element only once it is a slot id.
  if (id.empty() || !IsSlotID(id) || !HasSlotDir(data_dir, id)) return std::string();
  return id;
}

// An empty id clears the marker, and clearing one that is already absent succeeds. The slot's
// directory is not checked here, but ActiveSlot ignores a marker without one, so the directory
// should be made first.
base::Status SetActiveSlot(const fs::path& data_dir, std::string_view slot_id) {
  const fs::path path = data_dir / kActiveFileName;
  if (slot_id.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(
          base::Wrap(base::PathError("remove", path, errno), "dovand: clear the active network"));
    }
    return base::Ok();
  }
  if (!IsSlotID(slot_id))
    return base::Failf("dovand: {} is not a saved network's id", base::Quote(slot_id));
  return ReplaceStateFile(path, std::string(slot_id) + "\n");
}

// Reads and checks an id without ever creating one. The read error is passed on unwrapped so that
// DeviceIDIn can recognise a missing file.
base::Result<std::string> ReadDeviceID(const fs::path& path) {
  auto text = base::ReadFileCapped(path, kMaxStateFileBytes);
  if (!text) return base::Fail(text.error());
  const std::string id(base::TrimSpace(*text));
  if (id.empty())
    return base::Failf("dovand: {} is empty, so this device has no identity to use", path.string());
  // The explicit length of 3 keeps the NUL in the set of refused characters; a plain literal would
  // end before it. The id becomes part of a key file's name in InheritIdentity, so a path
  // separator would lead out of the keys directory.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || id.front() == '-') {
    return base::Failf("dovand: {} holds {}, which is not a name a device can be filed under",
                       path.string(), base::Quote(id));
  }
  return id;
}

// Returns the slot's device id and creates one only when the file does not exist. An empty or
// malformed file is returned as an error, so a damaged identity is not silently replaced by a new
// one.
base::Result<std::string> DeviceIDIn(const fs::path& slot_dir) {
  const fs::path path = slot_dir / kDeviceIDFileName;
  auto id = ReadDeviceID(path);
  if (id || !base::Is(id.error(), base::ErrNotExist)) return id;
  auto minted = MintDeviceID();
  if (!minted) return base::Fail(base::Wrap(minted.error(), "dovand: generate a device id"));
  // Written aside and linked into place: the file appears with the whole id
  // or not at all, and exactly one of two racing starts creates it.
  auto tmp = base::TempFile::Create(slot_dir, std::string(kDeviceIDFileName) + ".tmp");
  if (!tmp)
    return base::Fail(
        base::Wrapf(tmp.error(), "dovand: create {}: {}", path.string(), tmp.error()));
  for (auto st : {tmp->Write(*minted + "\n"), tmp->Sync(), tmp->Close()}) {
    if (!st)
      return base::Fail(base::Wrapf(st.error(), "dovand: write {}: {}", path.string(), st.error()));
  }
  // Linking fails when the name is already taken, where a rename would overwrite it. The start
  // that loses the race drops its own id and returns the winner's, so both end with the same one.
  if (auto st = tmp->LinkAs(path); !st) {
    if (base::Is(st.error(), base::ErrExist)) return ReadDeviceID(path);
    return base::Fail(base::Wrapf(st.error(), "dovand: create {}: {}", path.string(), st.error()));
  }
  return minted;
}

// A hosted account needs its worker URL and network id, any other its owner and repo. SaveAccount
// and LoadAccount both call this, so an incomplete account is neither written nor handed out.
// group_id is not required.
base::Status Account::Validate() const {
  if (Hosted()) {
    if (worker_url.empty() || network_id.empty()) {
      return base::Failf("dovand: {} at {} is not a hosted network to come back to",
                         base::Quote(network_id), base::Quote(worker_url));
    }
    return base::Ok();
  }
  if (owner.empty() || repo.empty()) {
    return base::Failf("dovand: {}/{} is not a network to come back to", base::Quote(owner),
                       base::Quote(repo));
  }
  return base::Ok();
}

// Validation comes first, so an incomplete account cannot overwrite a good file.
base::Status SaveAccount(const fs::path& slot_dir, const Account& account) {
  if (auto st = account.Validate(); !st) return st;
  std::string text;
  // dump throws when a string is not valid UTF-8; the catch turns that into an ordinary error.
  try {
    text = AccountJSON(account).dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("dovand: encode the account: {}", e.what());
  }
  return ReplaceStateFile(slot_dir / kAccountFileName, text);
}

// Reads what SaveAccount wrote. A failed read is returned unwrapped, which lets resume tell a
// missing file from a broken one.
base::Result<Account> LoadAccount(const fs::path& slot_dir) {
  const fs::path path = slot_dir / kAccountFileName;
  auto text = base::ReadFileCapped(path, kMaxStateFileBytes);
  if (!text) return base::Fail(text.error());
  Account account;
  try {
    const nlohmann::json j = nlohmann::json::parse(*text);
    if (!j.is_object()) return base::Failf("dovand: parse {}: not a JSON object", path.string());
    const std::pair<const char*, std::string*> fields[] = {{"kind", &account.kind},
                                                           {"owner", &account.owner},
                                                           {"repo", &account.repo},
                                                           {"worker_url", &account.worker_url},
                                                           {"network_id", &account.network_id},
                                                           {"group_id", &account.group_id}};
    for (const auto& [key, into] : fields) {
      // A missing or null key leaves the field empty and unknown keys are ignored. A value that is
      // not a string makes get throw, and the catch below reports it as a parse error.
      if (auto it = j.find(key); it != j.end() && !it->is_null()) *into = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("dovand: parse {}: {}", path.string(), e.what());
  }
  // Well-formed JSON is not enough: an empty object parses, then fails here because owner and repo
  // are empty.
  if (auto st = account.Validate(); !st) {
    return base::Fail(base::Wrapf(st.error(), "dovand: {} names no network to come back to: {}",
                                  path.string(), st.error()));
  }
  return account;
}

// Moves a hosted account from the retired URL to the standard one, on disk first. If saving fails
// the old account is returned, so memory and file agree and the next load tries again.
Account MigrateLegacyHostedAccount(const fs::path& slot_dir, const Account& account,
                                   std::string_view retired_url, std::string_view standard_url,
                                   const engine::Logf& logf) {
  // The URL is compared as exact text, so even a trailing slash makes it a different address. An
  // empty retired URL turns the migration off.
  if (!account.Hosted() || retired_url.empty() || account.worker_url != retired_url) return account;
  Account moved = account;
  moved.worker_url = std::string(standard_url);
  if (auto st = SaveAccount(slot_dir, moved); !st) {
    Log(logf, fmt::format("resume: the control plane moved to {} but the rewrite did not land, "
                          "keeping the legacy address: {}",
                          standard_url, st.error()));
    return account;
  }
  Log(logf, fmt::format("control plane: {} -> {} (the owned front door; same worker, same network)",
                        retired_url, standard_url));
  return moved;
}

// Moves a single network from the top of the data directory into a slot and returns the active
// slot's id. The top-level device id file is the sign that there is something to move; without it
// the result is simply ActiveSlot's.
base::Result<std::string> MigrateLegacyLayout(const fs::path& data_dir, const engine::Logf& logf) {
  struct stat st {};
  if (::lstat((data_dir / kDeviceIDFileName).c_str(), &st) != 0) {
    if (errno == ENOENT) return ActiveSlot(data_dir);
    return base::Fail(base::Wrap(base::PathError("lstat", data_dir / kDeviceIDFileName, errno),
                                 "dovand: read the legacy identity"));
  }
  // A move that a crash cut short marked its slot active first and has not
  // given it a device id yet: finish it there rather than in a second slot.
  std::string slot;
  if (auto active = ActiveSlot(data_dir);
      active && !active->empty() && !fs::exists(SlotDir(data_dir, *active) / kDeviceIDFileName)) {
    slot = *active;
  } else {
    auto minted = MintSlotID();
    if (!minted) return base::Fail(base::Wrap(minted.error(), "dovand: generate a slot id"));
    slot = *minted;
  }
  const fs::path dir = SlotDir(data_dir, slot);
  if (auto made = base::MkdirAll(dir, kStateDirMode); !made)
    return base::Fail(
        base::Wrapf(made.error(), "dovand: create {}: {}", dir.string(), made.error()));
  // Marked before anything is moved, so that a start after a crash finds the same slot through
  // ActiveSlot. This has to follow MkdirAll, since ActiveSlot disregards a marker whose directory
  // is missing.
  if (auto marked = SetActiveSlot(data_dir, slot); !marked) return base::Fail(marked.error());
  for (std::string_view entry : kLegacyEntries) {
    const fs::path from = data_dir / entry;
    // A missing entry is fine: it never existed or an earlier run already moved it. After a crash
    // past the second entry, the next run gets ENOENT for the account and cache files, then moves
    // the keys and the device id.
    if (::rename(from.c_str(), (dir / entry).c_str()) != 0 && errno != ENOENT) {
      const base::Error cause = base::PathError("rename", from, errno);
      return base::Fail(
          base::Wrapf(cause, "dovand: move {} into the saved network: {}", entry, cause));
    }
  }
  Log(logf, fmt::format("saved networks: migrated this station's network into {} (active)", slot));
  return slot;
}

// Gives slot to the same device id as slot from and, when the key is kept in a file, a copy of
// that key. After an error the target may already hold the id, so a failure does not mean nothing
// was written.
base::Status InheritIdentity(const fs::path& data_dir, std::string_view from, std::string_view to) {
  const fs::path from_dir = SlotDir(data_dir, from);
  const fs::path to_dir = SlotDir(data_dir, to);
  auto id = ReadDeviceID(from_dir / kDeviceIDFileName);
  if (!id) {
    return base::Fail(
        base::Wrapf(id.error(), "dovand: inherit identity from {}: {}", from, id.error()));
  }
  const fs::path to_keys = to_dir / kKeysDirName;
  // Creating the keys directory also creates the slot directory above it, which the device id file
  // needs.
  if (auto st = base::MkdirAll(to_keys, kStateDirMode); !st)
    return base::Fail(
        base::Wrapf(st.error(), "dovand: create {}: {}", to_keys.string(), st.error()));
  const fs::path to_id = to_dir / kDeviceIDFileName;
  if (auto st = base::WriteFileAtomic(to_id, *id + "\n", kIdentityFileMode); !st)
    return base::Fail(base::Wrapf(st.error(), "dovand: write {}: {}", to_id.string(), st.error()));

  // Key files are named after the device id, so the copy keeps its name in the new slot.
  const std::string key_name = *id + ".key";
  auto key = base::ReadFileCapped(from_dir / kKeysDirName / key_name, keystore::kMaxSecretBytes);
  if (!key) {
    // No key file: the key lives in the keychain, under the same device id.
    if (base::Is(key.error(), base::ErrNotExist)) return base::Ok();
    return base::Fail(key.error());
  }
  if (auto st = base::WriteFileAtomic(to_keys / key_name, *key, keystore::kKeyFileMode); !st)
    return base::Fail(
        base::Wrapf(st.error(), "dovand: write {}: {}", (to_keys / key_name).string(), st.error()));
  return base::Ok();
}

// Returns the first slot, in sorted order, whose account passes the test. Slots whose account
// cannot be loaded are passed over. An empty result means no match or a failed listing, and only
// the latter is logged.
std::string SlotWithAccount(const fs::path& data_dir,
                            const std::function<bool(const Account&)>& test,
                            const engine::Logf& logf) {
  auto slots = ListSlots(data_dir);
  if (!slots) {
    Log(logf, fmt::format("saved networks: {}", slots.error()));
    return {};
  }
  for (const std::string& slot : *slots) {
    auto account = LoadAccount(SlotDir(data_dir, slot));
    if (account && test(*account)) return slot;
  }
  return {};
}

// Builds the list from whatever can be read: a slot without a loadable account gets no row, while
// a missing device id or snapshot only leaves fields at their defaults.
std::vector<SavedNetwork> SavedNetworks(const fs::path& data_dir, const engine::Logf& logf) {
  std::vector<SavedNetwork> rows;
  auto slots = ListSlots(data_dir);
  if (!slots) {
    Log(logf, fmt::format("saved networks: {}", slots.error()));
    return rows;
  }
  std::string active;
  // If the marker cannot be read, active stays empty and the networks are still listed, none of
  // them as active.
  if (auto a = ActiveSlot(data_dir); a) {
    active = *a;
  } else {
    Log(logf, fmt::format("saved networks: {}", a.error()));
  }
  for (const std::string& slot : *slots) {
    const fs::path dir = SlotDir(data_dir, slot);
    auto account = LoadAccount(dir);
    if (!account) continue;
    SavedNetwork row;
    row.ID = slot;
    row.Active = !active.empty() && slot == active;
    if (account->Hosted()) {
      row.ControlPlane = "hosted";
      row.NetworkID = account->network_id;
    } else {
      row.ControlPlane = "github";
      row.Repo = account->owner + "/" + account->repo;
    }
    // Read before the snapshot because the id is what finds this device's own entry there; without
    // it Role and Revoked stay unset.
    if (auto id = ReadDeviceID(dir / kDeviceIDFileName)) row.DeviceID = *id;
    // This is the membership as last cached on disk, so the role and the revoked flag can be older
    // than the network's present state.
    if (auto snapshot = membership::LoadSnapshot(dir)) {
      row.Purpose = snapshot->network.purpose;
      if (!row.DeviceID.empty()) {
        for (const auto& device : snapshot->devices) {
          if (device.device_id != row.DeviceID) continue;
          row.Role = device.role;
          row.Revoked = device.revoked;
          break;
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Returns true when the secrets were forgotten and false when they were kept because another slot
// uses the same device id, as happens after InheritIdentity. Only the keychain needs that check:
// its entry is shared by device id, while key files are copied into each slot.
base::Result<bool> ForgetSlotSecrets(const fs::path& data_dir, std::string_view slot_id,
                                     keystore::Store& store, std::string_view device_id) {
  if (dynamic_cast<keystore::KeychainStore*>(&store) != nullptr) {
    auto slots = ListSlots(data_dir);
    // If the slots cannot be listed there is no telling whether the id is shared, so the call
    // fails before anything is erased.
    if (!slots) return base::Fail(slots.error());
    for (const std::string& slot : *slots) {
      // The slot being forgotten holds this id itself and must not count as another user of it.
      if (slot == slot_id) continue;
      auto other = ReadDeviceID(SlotDir(data_dir, slot) / kDeviceIDFileName);
      if (other && *other == device_id) return false;
    }
  }
  if (auto st = store.Forget(device_id); !st) return base::Fail(st.error());
  return true;
}

}  // namespace dovand
