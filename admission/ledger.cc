// The ledger's files, its lock, and its views.
#include "admission/ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"

namespace admission {

namespace fs = std::filesystem;

namespace {
// Handed to ReadFileCapped as the size limit: 64 << 20 is 67,108,864 bytes.
constexpr size_t kMaxLedgerBytes = 64 << 20;
}

fs::path AdmissionVaultPath(const fs::path& vault_dir, const fs::path& slot_dir) {
  fs::path clean = slot_dir.lexically_normal();
  // A normalised path keeps its trailing slash, which leaves filename() empty, so
  // "/data/nets/home/" is cut back to "/data/nets/home" and gives "home.json". The root is its own
  // parent, so without the root_path() test "/" would loop for ever.
  while (!clean.empty() && clean.filename().empty() && clean != clean.root_path())
    clean = clean.parent_path();
  return vault_dir / (clean.filename().string() + ".json");
}

base::Result<LoadedLedger> LoadLedger(const fs::path& path) {
  auto data = base::ReadFileCapped(path, kMaxLedgerBytes);
  if (!data) {
    // Only a missing file counts as an empty ledger. Any other read failure stays an error, so a
    // ledger that cannot be read is not taken for one that was never written.
    if (base::Is(data.error(), base::ErrNotExist)) {
      LoadedLedger empty;
      empty.ledger.Normalize();
      return empty;
    }
    return base::Fail(
        base::Wrapf(data.error(), "admissions: read {}: {}", path.string(), data.error()));
  }
  auto l = DecodeLedger(*data);
  if (!l) {
    return base::Fail(base::Wrapf(l.error(), "admissions: {}: {}", path.string(), l.error()));
  }
  l->Normalize();
  // exists is true even for a file with no pins or denials; LoadHeld relies on this to tell an
  // empty ledger from none.
  return LoadedLedger{std::move(*l), true};
}

base::Status WriteAtomic(const fs::path& path, std::string_view bytes) {
  if (auto st = base::MkdirAll(path.parent_path(), kSlotDirMode); !st)
    return base::Fail(base::Wrapf(st.error(), "admissions: {}", st.error()));
  std::string data(bytes);
  data.push_back('\n');
  if (auto st = base::WriteFileAtomic(path, data, kAdmissionFileMode); !st)
    return base::Fail(base::Wrapf(st.error(), "admissions: write: {}", st.error()));
  return base::Ok();
}

// The ledger comes by value, so normalising and stamping the version touch only this copy;
// UpdateAdmissions sets the version again on the one it returns.
base::Status SaveAdmissionsAt(const fs::path& path, AdmissionLedger ledger) {
  ledger.Normalize();
  ledger.Version = kAdmissionLedgerVersion;
  return WriteAtomic(path, EncodeLedger(ledger));
}

base::Result<std::function<void()>> LockLedger(const fs::path& ledger_path) {
  if (auto st = base::MkdirAll(ledger_path.parent_path(), kSlotDirMode); !st)
    return base::Fail(base::Wrapf(st.error(), "admissions: {}", st.error()));
  // The lock sits on a file of its own because each save renames a new file over the ledger; a
  // flock on the ledger itself would stay with the replaced file.
  const fs::path lock_path = ledger_path.string() + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kAdmissionFileMode);
  if (fd < 0) {
    base::Error e = base::PathError("open", lock_path, errno);
    return base::Fail(base::Wrapf(e, "admissions: lock: {}", e));
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // errno is captured before close(), which may overwrite it.
    base::Error e = base::PathError("flock", lock_path, errno);
    ::close(fd);
    return base::Fail(base::Wrapf(e, "admissions: lock: {}", e));
  }
  // The returned function owns the descriptor and must run exactly once: without it the lock stays
  // held, and a second run could close a number reused by then.
  return std::function<void()>([fd] {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
}

Updated UpdateAdmissions(const fs::path& slot_dir, const LedgerChange& change) {
  const fs::path path = slot_dir / kLedgerFileName;
  auto unlock = LockLedger(path);
  if (!unlock) return {AdmissionLedger{}, unlock.error()};
  // Releases the lock on every return below, after any save. Loading, changing and saving
  // therefore happen under one lock, and two changers cannot start from the same version and lose
  // an edit.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{std::move(*unlock)};
  auto loaded = LoadLedger(path);
  if (!loaded) return {AdmissionLedger{}, loaded.error()};
  AdmissionLedger ledger = std::move(loaded->ledger);
  auto changed = change(ledger, loaded->exists);
  if (!changed) return {std::move(ledger), changed.error()};
  // Nothing changed, so the file is left untouched.
  if (!*changed) return {std::move(ledger), base::Error()};
  if (auto st = SaveAdmissionsAt(path, ledger); !st) return {std::move(ledger), st.error()};
  ledger.Version = kAdmissionLedgerVersion;
  return {std::move(ledger), base::Error()};
}

Filtered Filter(
    const AdmissionLedger& ledger, const std::vector<engine::Peer>& candidates,
    const std::map<std::string, std::string>& names,
    const std::function<base::WallTime(const std::string&, const std::string&)>& first_seen) {
  Filtered out;
  for (const engine::Peer& c : candidates) {
    std::string reason, pinned_key;
    // Denials are looked up first, so a device that is both denied and pinned is refused even with
    // the right key.
    if (ledger.Denied.contains(c.DeviceID)) {
      reason = "denied";
    } else if (auto pin = ledger.Pinned.find(c.DeviceID); pin != ledger.Pinned.end()) {
      // The keys are compared as text, exactly as stored; a pinned device showing another key goes
      // to pending with the pinned key beside the new one.
      if (pin->second.PublicKey == c.PublicKey) {
        out.admitted.push_back(c);
        continue;
      }
      reason = "key-changed";
      pinned_key = pin->second.PublicKey;
    } else {
      reason = "new";
    }
    PendingDevice p;
    p.DeviceID = c.DeviceID;
    if (auto n = names.find(c.DeviceID); n != names.end()) p.Name = n->second;
    p.PublicKey = c.PublicKey;
    p.OverlayIP = c.OverlayIP;
    p.Reason = std::move(reason);
    p.PinnedKey = std::move(pinned_key);
    // Asked only for devices left pending, and by id and key together, so a changed key can have a
    // first-seen time of its own.
    p.FirstSeen = first_seen(c.DeviceID, c.PublicKey);
    out.pending.push_back(std::move(p));
  }
  std::stable_sort(out.pending.begin(), out.pending.end(),
                   [](const auto& a, const auto& b) { return a.DeviceID < b.DeviceID; });
  return out;
}

Rows LedgerRows(const AdmissionLedger& ledger) {
  Rows rows;
  for (const auto& [id, pin] : ledger.Pinned) rows.pinned.push_back({id, pin, std::nullopt});
  for (const auto& [id, d] : ledger.Denied) {
    // A denial has no pin, so its key and author are carried in the row's Pin fields.
    AdmissionRow r{id, {}, d.DeniedAt};
    r.Pin.PublicKey = d.PublicKey;
    r.Pin.By = d.By;
    rows.denied.push_back(std::move(r));
  }
  return rows;  // std::map keeps both in byte order already
}

Held LoadHeld(const fs::path& vault_dir, const fs::path& slot_dir) {
  const fs::path vault_path = AdmissionVaultPath(vault_dir, slot_dir);
  auto vault = LoadLedger(vault_path);
  // A vault ledger that fails to load ends here with its error instead of falling back to the data
  // directory's ledger.
  if (!vault) return {"vault", vault_path, std::nullopt, vault.error()};
  const fs::path data_path = slot_dir / kLedgerFileName;
  // Read even when a vault ledger exists, since local denials still count; a failure here is
  // therefore an error in both cases.
  auto data = LoadLedger(data_path);
  if (!data) return {"data-dir", data_path, std::nullopt, data.error()};
  if (!vault->exists) {
    if (!data->exists) return {"data-dir", data_path, std::nullopt, base::Error()};
    return {"data-dir", data_path, std::move(data->ledger), base::Error()};
  }
  AdmissionLedger held = std::move(vault->ledger);
  for (const auto& [id, d] : data->ledger.Denied) {
    // The vault's pin beats a local denial. With the vault pinning A, and A and B denied locally,
    // only B is added to the denials.
    if (!held.Pinned.contains(id)) held.Denied[id] = d;
  }
  return {"vault", vault_path, std::move(held), base::Error()};
}

}  // namespace admission
