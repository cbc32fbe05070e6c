// The admission ledger on disk: the daemon's own ledger ("admissions.json"
// in the saved network's directory, changed only through UpdateAdmissions
// under its file lock), the read-only vault ledger an administrator
// places, and the two pure views of a ledger (Filter, Rows).
//
// Safe forms: every file here is written as a whole through
// base::WriteFileAtomic (temporary file, fsync, rename, directory fsync),
// so a crash cannot lose a pin or a denial that was written; the directory
// the lock or a write creates is mode 0700 (it is the saved network's
// directory, which holds the device's keys).
//
// Threads: no state. UpdateAdmissions serialises changers between threads
// and processes with an exclusive flock on "admissions.json.lock"; readers
// take no lock and see one whole version thanks to the rename.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/records.h"
#include "base/error.h"
#include "engine/config.h"

namespace admission {

inline constexpr std::string_view kLedgerFileName = "admissions.json";
inline constexpr std::string_view kDefaultVaultDir = "/etc/zelt-vault/coravel/admissions";
inline constexpr mode_t kAdmissionFileMode = 0644;
inline constexpr mode_t kSlotDirMode = 0700;

// The vault ledger of a saved network: "<last element of the cleaned
// directory>.json" in the vault directory.
std::filesystem::path AdmissionVaultPath(const std::filesystem::path& vault_dir,
                                         const std::filesystem::path& slot_dir);

struct LoadedLedger {
  AdmissionLedger ledger;  // normal form
  bool exists = false;
};
// A missing file is an empty ledger (version 1) and no error.
base::Result<LoadedLedger> LoadLedger(const std::filesystem::path& path);

// Writes bytes and "\n" as the whole file (mode 0644), creating the
// directory (0700) when missing. Errors: "admissions: write: %w".
base::Status WriteAtomic(const std::filesystem::path& path, std::string_view bytes);
// Normal form, version 2, two-space indentation, then WriteAtomic.
base::Status SaveAdmissionsAt(const std::filesystem::path& path, AdmissionLedger ledger);

// change gets the loaded ledger (to edit) and whether the file existed, and
// answers whether it changed anything. A failing change writes nothing and
// its error comes back with the ledger as changed so far.
using LedgerChange = std::function<base::Result<bool>(AdmissionLedger&, bool exists)>;
struct Updated {
  AdmissionLedger ledger;
  base::Error err;
};
Updated UpdateAdmissions(const std::filesystem::path& slot_dir, const LedgerChange& change);

// The exclusive lock of a ledger path; the returned function releases it.
base::Result<std::function<void()>> LockLedger(const std::filesystem::path& ledger_path);

// The verdict over candidates: admitted ones in their order, pending rows
// sorted by device id. first_seen maps (device id, key) to a time.
struct Filtered {
  std::vector<engine::Peer> admitted;
  std::vector<PendingDevice> pending;
};
Filtered Filter(
    const AdmissionLedger& ledger, const std::vector<engine::Peer>& candidates,
    const std::map<std::string, std::string>& names,
    const std::function<base::WallTime(const std::string&, const std::string&)>& first_seen);

// The report's pinned and denied rows, each sorted by device id.
struct Rows {
  std::vector<AdmissionRow> pinned;
  std::vector<AdmissionRow> denied;
};
Rows LedgerRows(const AdmissionLedger& ledger);

// The ledger that holds for a saved network: the vault's (with the data-dir
// denials of devices it does not pin) when there is a vault file, else the
// data-dir's (none when its file does not exist).
struct Held {
  std::string holder;  // "vault" or "data-dir"
  std::filesystem::path path;
  std::optional<AdmissionLedger> ledger;
  base::Error err;
};
Held LoadHeld(const std::filesystem::path& vault_dir, const std::filesystem::path& slot_dir);

}  // namespace admission
