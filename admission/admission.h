// The per-pass admission decision: which of the candidate peers the syncer
// derived this device may peer with, and the report the control API shows.
//
// The regime is chosen anew on every pass from the files on disk: an owner
// record ("owner-key.json") makes the ledger of the owner's signed
// statements hold; otherwise the held ledger (the vault's, or the daemon's
// own "admissions.json"); with neither, the first pass pins every device
// present ("first-run"). In every regime a fresh sign-in receipt admits a
// new device (and is written down as a statement), and an on-demand member
// listed by the authority is vouched for by its receipt for one pass. Any
// failure fails closed: nothing is admitted and the report carries the
// error.
//
// Admitter is the syncer's seam: LedgerAdmission is the decision, AdmitAll
// a test setting that admits every candidate and keeps no ledger.
//
// Receipt checks of one pass share one time budget (kReceiptVerifyTimeout
// for the pass, the refold included), so the caller's admission lock is
// never held across network waits longer than that; the key set refetches
// at most once per cool-down, so the checks of a pass share one fetch.
//
// Threads: none of its own. Every entry runs under the syncer's admission
// lock, one at a time; the ledger's changes also take its file lock.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/receipts.h"
#include "admission/ledger.h"
#include "admission/owner.h"
#include "admission/records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/config.h"
#include "logsink/sink.h"

namespace admission {

struct Decision {
  std::vector<engine::Peer> admitted;  // the candidates' order, vouched ones after
  std::vector<PendingDevice> pending;  // sorted by device id
};

// "admissions: this device keeps no admission ledger": the admission
// commands of an admitter without one.
inline const base::Error ErrNoLedger =
    base::NewSentinel("admissions: this device keeps no admission ledger");

class Admitter {
 public:
  virtual ~Admitter() = default;
  // names and receipts map device ids to the documents' "name" and
  // "signin_receipt"; refolded is set on the one re-run of a pass that
  // wrote a receipt admission.
  virtual base::Result<Decision> DecideOnce(const std::vector<engine::Peer>& candidates,
                                            const std::map<std::string, std::string>& names,
                                            const std::map<std::string, std::string>& receipts,
                                            base::WallTime now, bool refolded) = 0;
  // The last report.
  virtual Admissions Report() const { return {}; }
  // Refuses the device from the next pass on.
  virtual base::Status Deny(const std::string& device_id, const std::string& by,
                            base::WallTime now);
  // The owner routes; refusals are AdmissionRefusals.
  virtual base::Status InstallOwner(const std::vector<AdmissionStatement>& statements,
                                    base::WallTime now, const OwnerGenesis& genesis);
  virtual base::Status RotateOwner(const OwnerRotation& rotation);
  virtual base::Status AppendStatement(base::WallTime now, const AdmissionStatement& statement);
};

// Admits every candidate; a test setting, never the default.
class AdmitAll final : public Admitter {
 public:
  base::Result<Decision> DecideOnce(const std::vector<engine::Peer>& candidates,
                                    const std::map<std::string, std::string>& names,
                                    const std::map<std::string, std::string>& receipts,
                                    base::WallTime now, bool refolded) override;
};

struct AdmissionSettings {
  std::filesystem::path vault_dir;  // empty: kDefaultVaultDir
  std::filesystem::path data_dir;   // the saved network's directory
  std::string network;              // the network's name: the signed messages' network line
  logsink::LogFunc logf;
  std::string account_network_id;  // receipts hold only with it and keys
  std::shared_ptr<accounts::AccountKeys> keys;
  base::Duration receipt_budget = accounts::kReceiptVerifyTimeout;  // per pass
};

class LedgerAdmission final : public Admitter {
 public:
  explicit LedgerAdmission(AdmissionSettings settings);

  base::Result<Decision> DecideOnce(const std::vector<engine::Peer>& candidates,
                                    const std::map<std::string, std::string>& names,
                                    const std::map<std::string, std::string>& receipts,
                                    base::WallTime now, bool refolded) override;
  Admissions Report() const override { return current_; }
  base::Status Deny(const std::string& device_id, const std::string& by,
                    base::WallTime now) override;
  base::Status InstallOwner(const std::vector<AdmissionStatement>& statements, base::WallTime now,
                            const OwnerGenesis& genesis) override;
  base::Status RotateOwner(const OwnerRotation& rotation) override;
  base::Status AppendStatement(base::WallTime now, const AdmissionStatement& statement) override;

 private:
  struct Signed {
    AdmissionLedger ledger;
    std::vector<IgnoredRow> ignored;
    base::Error err;
  };
  struct ReceiptRows {
    std::vector<AdmissionStatement> believed;
    std::vector<IgnoredRow> ignored;
  };

  base::Result<Decision> decide(const base::Context& ctx,
                                const std::vector<engine::Peer>& candidates,
                                const std::map<std::string, std::string>& names,
                                const std::map<std::string, std::string>& receipts,
                                base::WallTime now, bool refolded);
  base::Result<Decision> failClosed(const Held& held, OwnerState owner,
                                    std::vector<IgnoredRow> ignored, const base::Error& err);
  Signed applySigned(const base::Context& ctx, const Held& held, base::WallTime now,
                     const OwnerRecord& record, OwnerState& state);
  base::Result<ReceiptRows> receiptRows(const base::Context& ctx, const Held& held,
                                        base::WallTime now);
  base::Result<std::vector<AdmissionStatement>> statements(const Held& held);
  base::Status advanceWatermark(AdmissionSeen seen, int chain_len,
                                const std::map<std::string, AdmissionStatement>& kept);
  base::Result<bool> acceptReceipts(const base::Context& ctx, std::vector<PendingDevice>& pending,
                                    const std::map<std::string, std::string>& receipts,
                                    base::WallTime now, bool write);
  void vouchRostered(const base::Context& ctx, const std::vector<engine::Peer>& candidates,
                     std::vector<engine::Peer>& admitted, std::vector<PendingDevice>& pending,
                     const std::map<std::string, std::string>& receipts, base::WallTime now);
  void reportIgnored(const std::vector<IgnoredRow>& rows);
  bool receiptsOn() const { return keys_ && !account_network_id_.empty(); }
  std::string checkReceipt(const base::Context& ctx, const std::string& receipt,
                           const std::string& device_id, const std::string& key, base::WallTime now,
                           bool expiry);
  ReceiptVerifier verifier(const base::Context& ctx, base::WallTime now);

  const std::filesystem::path vault_dir_;
  const std::filesystem::path data_dir_;
  const std::string network_;
  const logsink::LogFunc logf_;
  const std::string account_network_id_;
  const std::shared_ptr<accounts::AccountKeys> keys_;
  const base::Duration receipt_budget_;

  std::map<std::string, base::WallTime> since_;  // "<id>\n<key>" -> first seen
  Admissions current_;
  std::string last_ignored_;
  int version_ = 0;
  int statement_rows_ = 0;
};

}  // namespace admission
