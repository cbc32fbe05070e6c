// The per-pass decision, its regimes and report, the receipt admissions,
// the local deny and the owner routes.
#include "admission/admission.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"

namespace admission {

namespace {

int RefusalStatus(std::string_view reason) {
  if (reason == "replayed") return 409;
  if (reason == "bad-signature") return 403;
  return 400;
}

base::WallTime StatementTime(const std::string& ts, base::WallTime now) {
  auto t = base::ParseRFC3339(ts);
  return t ? *t : now;
}

std::string SinceKey(const std::string& id, const std::string& key) { return id + "\n" + key; }

}  // namespace

base::Status Admitter::Deny(const std::string&, const std::string&, base::WallTime) {
  return base::Fail(ErrNoLedger);
}
base::Status Admitter::InstallOwner(const std::vector<AdmissionStatement>&, base::WallTime,
                                    const OwnerGenesis&) {
  return base::Fail(ErrNoLedger);
}
base::Status Admitter::RotateOwner(const OwnerRotation&) { return base::Fail(ErrNoLedger); }
base::Status Admitter::AppendStatement(base::WallTime, const AdmissionStatement&) {
  return base::Fail(ErrNoLedger);
}

base::Result<Decision> AdmitAll::DecideOnce(const std::vector<engine::Peer>& candidates,
                                            const std::map<std::string, std::string>&,
                                            const std::map<std::string, std::string>&,
                                            base::WallTime, bool) {
  return Decision{candidates, {}};
}

LedgerAdmission::LedgerAdmission(AdmissionSettings s)
    : vault_dir_(s.vault_dir.empty() ? std::filesystem::path(kDefaultVaultDir) : s.vault_dir),
      data_dir_(std::move(s.data_dir)),
      network_(std::move(s.network)),
      logf_(std::move(s.logf)),
      account_network_id_(std::move(s.account_network_id)),
      keys_(std::move(s.keys)),
      receipt_budget_(s.receipt_budget) {}

std::string LedgerAdmission::checkReceipt(const base::Context& ctx, const std::string& receipt,
                                          const std::string& device_id, const std::string& key,
                                          base::WallTime now, bool expiry) {
  // Past the pass's budget every check answers at once: the key set is
  // then not asked, and the device stays pending.
  return accounts::VerifySignInReceiptFor(ctx, keys_.get(), receipt, device_id, key,
                                          account_network_id_, now, expiry);
}

ReceiptVerifier LedgerAdmission::verifier(const base::Context& ctx, base::WallTime now) {
  if (!receiptsOn()) return nullptr;
  return [this, ctx, now](const AdmissionStatement& s) {
    return checkReceipt(ctx, s.Signature, s.DeviceID, s.PublicKey, now, false);
  };
}

base::Result<Decision> LedgerAdmission::DecideOnce(
    const std::vector<engine::Peer>& candidates, const std::map<std::string, std::string>& names,
    const std::map<std::string, std::string>& receipts, base::WallTime now, bool refolded) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), receipt_budget_);
  auto out = decide(ctx, candidates, names, receipts, now, refolded);
  cancel();
  return out;
}

base::Result<Decision> LedgerAdmission::failClosed(const Held& held, OwnerState owner,
                                                   std::vector<IgnoredRow> ignored,
                                                   const base::Error& err) {
  Admissions a;
  a.Holder = held.holder;
  a.Path = held.path.string();
  a.NetworkID = network_;
  a.Version = version_;
  a.StatementRows = statement_rows_;
  a.Owner = std::move(owner);
  a.Ignored = std::move(ignored);
  a.Error = err.text();
  current_ = std::move(a);
  return base::Fail(err);
}

base::Result<Decision> LedgerAdmission::decide(const base::Context& ctx,
                                               const std::vector<engine::Peer>& candidates,
                                               const std::map<std::string, std::string>& names,
                                               const std::map<std::string, std::string>& receipts,
                                               base::WallTime now, bool refolded) {
  version_ = 0;
  statement_rows_ = 0;
  Held held = LoadHeld(vault_dir_, data_dir_);
  if (held.err) return failClosed(held, {}, {}, held.err);
  if (held.ledger) {
    version_ = held.ledger->Version;
    statement_rows_ = static_cast<int>(held.ledger->Statements.size());
  }
  auto owner = LoadOwnerRecord(data_dir_);
  if (!owner) {
    OwnerState st;
    st.Set = true;
    st.Error = owner.error().text();
    return failClosed(held, std::move(st), {}, owner.error());
  }

  AdmissionLedger pass;
  OwnerState owner_state;
  std::vector<IgnoredRow> ignored;
  if (owner->record) {
    Signed s = applySigned(ctx, held, now, *owner->record, owner_state);
    reportIgnored(s.ignored);
    ignored = s.ignored;
    if (s.err) return failClosed(held, owner_state, std::move(ignored), s.err);
    pass = std::move(s.ledger);
  } else if (held.ledger) {
    auto rr = receiptRows(ctx, held, now);
    if (!rr) return failClosed(held, {}, {}, rr.error());
    pass = *held.ledger;
    for (const AdmissionStatement& st : rr->believed) {
      if (pass.Denied.contains(st.DeviceID) || pass.Pinned.contains(st.DeviceID)) continue;
      pass.Pin(st.DeviceID, st.PublicKey, st.Name, st.By, "", "signed-in",
               StatementTime(st.TS, now));
    }
    reportIgnored(rr->ignored);
  } else {
    Updated u =
        UpdateAdmissions(data_dir_, [&](AdmissionLedger& l, bool exists) -> base::Result<bool> {
          if (exists) return false;
          l.Network = network_;
          for (const engine::Peer& c : candidates) {
            auto n = names.find(c.DeviceID);
            l.Pin(c.DeviceID, c.PublicKey, n == names.end() ? "" : n->second, "", "", "first-run",
                  now);
          }
          return true;
        });
    if (u.err) return base::Fail(u.err);
    version_ = u.ledger.Version;
    last_ignored_.clear();
    pass = std::move(u.ledger);
  }

  auto first_seen = [&](const std::string& id, const std::string& key) {
    auto [it, fresh] = since_.try_emplace(SinceKey(id, key), now);
    return it->second;
  };
  Filtered f = Filter(pass, candidates, names, first_seen);

  auto wrote = acceptReceipts(ctx, f.pending, receipts, now, !refolded);
  if (!wrote) return failClosed(held, owner_state, std::move(ignored), wrote.error());
  if (*wrote) return decide(ctx, candidates, names, receipts, now, true);

  vouchRostered(ctx, candidates, f.admitted, f.pending, receipts, now);

  std::set<std::string> still;
  for (const PendingDevice& p : f.pending) still.insert(SinceKey(p.DeviceID, p.PublicKey));
  std::erase_if(since_, [&](const auto& kv) { return !still.contains(kv.first); });

  Rows rows = LedgerRows(pass);
  Admissions a;
  a.Holder = held.holder;
  a.Path = held.path.string();
  a.NetworkID = network_;
  a.Pinned = std::move(rows.pinned);
  a.Pending = f.pending;
  a.Denied = std::move(rows.denied);
  a.Version = version_;
  a.StatementRows = statement_rows_;
  a.Owner = std::move(owner_state);
  a.Ignored = std::move(ignored);
  current_ = std::move(a);
  return Decision{std::move(f.admitted), std::move(f.pending)};
}

base::Result<std::vector<AdmissionStatement>> LedgerAdmission::statements(const Held& held) {
  std::vector<AdmissionStatement> out;
  if (held.ledger) out = held.ledger->Statements;
  if (held.holder == "vault") {
    auto data = LoadLedger(data_dir_ / kLedgerFileName);
    if (!data) return base::Fail(data.error());
    out.insert(out.end(), data->ledger.Statements.begin(), data->ledger.Statements.end());
  }
  return out;
}

LedgerAdmission::Signed LedgerAdmission::applySigned(const base::Context& ctx, const Held& held,
                                                     base::WallTime now, const OwnerRecord& record,
                                                     OwnerState& state) {
  Signed out;
  state = OwnerState{};
  state.Set = true;
  state.SetAt = record.Genesis.TS;
  auto fail = [&](base::Error e) {
    state.Error = e.text();
    out.err = std::move(e);
    return std::move(out);
  };
  if (!record.Network.empty() && !network_.empty() && record.Network != network_) {
    return fail(base::Errorf("admissions: the owner record names network {}; this device is on {}",
                             base::Quote(record.Network), base::Quote(network_)));
  }
  Resolved r = Resolve(record);
  state.Fingerprint = Fingerprint(r.primary);
  state.RecoveryFingerprint = Fingerprint(r.recovery);
  state.KDF = r.kdf;
  state.RecoveryKDF = r.recovery_kdf;
  state.Rotations = r.rotations;
  if (r.err) return fail(r.err);
  auto seen = LoadSeen(data_dir_);
  if (!seen) return fail(seen.error());
  if (record.ChainLen() < seen->ChainLen) {
    return fail(base::Errorf(
        "admissions: the owner record holds {} row(s), fewer than the {} this device accepted: a "
        "rotation has been deleted",
        record.ChainLen(), seen->ChainLen));
  }
  auto stmts = statements(held);
  if (!stmts) return fail(stmts.error());
  const ReceiptVerifier check = verifier(ctx, now);
  std::map<std::string, AdmissionStatement> kept;
  for (const AdmissionStatement& s : *stmts) {
    auto mark = seen->Devices.find(s.DeviceID);
    std::string why = VerifyStatement(network_, r.primary,
                                      mark == seen->Devices.end() ? "" : mark->second, &check, s);
    if (!why.empty()) {
      out.ignored.push_back({s.DeviceID, s.PublicKey, s.Choice, std::move(why)});
      continue;
    }
    auto it = kept.find(s.DeviceID);
    if (it == kept.end()) {
      kept.emplace(s.DeviceID, s);
    } else if (s.TS > it->second.TS) {
      it->second = s;
    }
  }
  if (held.ledger) {
    for (const auto& [id, pin] : held.ledger->Pinned)
      out.ignored.push_back({id, pin.PublicKey, "admit", "unsigned"});
  }
  std::stable_sort(out.ignored.begin(), out.ignored.end(), [](const auto& a, const auto& b) {
    return std::tie(a.DeviceID, a.Reason) < std::tie(b.DeviceID, b.Reason);
  });
  AdmissionLedger l;
  l.Network = network_;
  l.Normalize();
  for (const auto& [id, s] : kept) {
    const base::WallTime t = StatementTime(s.TS, now);
    if (s.Choice == "admit") {
      l.Pin(id, s.PublicKey, s.Name, s.By, s.SignedFrom,
            s.Signer == "signin-receipt" ? "signed-in" : "approved", t);
    } else {
      l.Deny(id, s.PublicKey, s.By, t);
    }
  }
  if (held.ledger) {
    for (const auto& [id, d] : held.ledger->Denied) {
      l.Pinned.erase(id);
      l.Denied[id] = d;
    }
  }
  if (auto st = advanceWatermark(*seen, record.ChainLen(), kept); !st) return fail(st.error());
  out.ledger = std::move(l);
  return out;
}

base::Status LedgerAdmission::advanceWatermark(
    AdmissionSeen seen, int chain_len, const std::map<std::string, AdmissionStatement>& kept) {
  bool changed = false;
  for (const auto& [id, s] : kept) {
    auto& mark = seen.Devices[id];
    if (s.TS > mark) {
      mark = s.TS;
      changed = true;
    }
  }
  if (chain_len > seen.ChainLen) {
    seen.ChainLen = chain_len;
    changed = true;
  }
  if (!changed) return base::Ok();
  return SaveSeen(data_dir_, seen);
}

base::Result<LedgerAdmission::ReceiptRows> LedgerAdmission::receiptRows(const base::Context& ctx,
                                                                        const Held& held,
                                                                        base::WallTime now) {
  auto stmts = statements(held);
  if (!stmts) return base::Fail(stmts.error());
  auto seen = LoadSeen(data_dir_);
  if (!seen) return base::Fail(seen.error());
  const ReceiptVerifier check = verifier(ctx, now);
  ReceiptRows out;
  for (const AdmissionStatement& s : *stmts) {
    if (s.Signer != "signin-receipt") continue;
    auto mark = seen->Devices.find(s.DeviceID);
    std::string why =
        VerifyStatement(network_, "", mark == seen->Devices.end() ? "" : mark->second, &check, s);
    if (!why.empty()) {
      out.ignored.push_back({s.DeviceID, s.PublicKey, s.Choice, std::move(why)});
    } else {
      out.believed.push_back(s);
    }
  }
  std::stable_sort(out.believed.begin(), out.believed.end(),
                   [](const auto& a, const auto& b) { return a.DeviceID < b.DeviceID; });
  return out;
}

base::Result<bool> LedgerAdmission::acceptReceipts(
    const base::Context& ctx, std::vector<PendingDevice>& pending,
    const std::map<std::string, std::string>& receipts, base::WallTime now, bool write) {
  if (!receiptsOn()) return false;
  bool wrote = false;
  for (PendingDevice& p : pending) {
    auto r = receipts.find(p.DeviceID);
    if (r == receipts.end() || r->second.empty() || p.Reason != "new") continue;
    p.SignInReceipt = checkReceipt(ctx, r->second, p.DeviceID, p.PublicKey, now, true);
    if (!p.SignInReceipt.empty() || !write) continue;
    AdmissionStatement st;
    st.DeviceID = p.DeviceID;
    st.PublicKey = p.PublicKey;
    st.Name = p.Name;
    st.Choice = "admit";
    st.Nonce = accounts::ReceiptJTI(r->second);
    st.TS = base::FormatRFC3339(now);
    st.By = "signin-receipt";
    st.Signature = r->second;
    st.Network = network_;
    st.Signer = "signin-receipt";
    Updated u = UpdateAdmissions(data_dir_, [&](AdmissionLedger& l, bool) -> base::Result<bool> {
      if (l.Network.empty()) l.Network = network_;
      l.Statements.push_back(st);
      l.Pin(p.DeviceID, p.PublicKey, p.Name, "signin-receipt", "", "signed-in", now);
      return true;
    });
    if (u.err) return base::Fail(u.err);
    wrote = true;
    if (logf_) {
      logf_(fmt::format("admission: {} ({}) admitted on a fresh sign-in receipt", p.DeviceID,
                        p.Name));
    }
  }
  return wrote;
}

void LedgerAdmission::vouchRostered(const base::Context& ctx,
                                    const std::vector<engine::Peer>& candidates,
                                    std::vector<engine::Peer>& admitted,
                                    std::vector<PendingDevice>& pending,
                                    const std::map<std::string, std::string>& receipts,
                                    base::WallTime now) {
  if (!receiptsOn() || pending.empty()) return;
  std::vector<PendingDevice> still;
  for (PendingDevice& p : pending) {
    const engine::Peer* cand = nullptr;
    for (const engine::Peer& c : candidates) {
      if (c.DeviceID == p.DeviceID && c.OnDemand) cand = &c;
    }
    auto r = receipts.find(p.DeviceID);
    if (cand && p.Reason == "new" && cand->PublicKey == p.PublicKey && r != receipts.end() &&
        !r->second.empty() &&
        checkReceipt(ctx, r->second, p.DeviceID, p.PublicKey, now, false).empty()) {
      admitted.push_back(*cand);
      continue;
    }
    still.push_back(std::move(p));
  }
  pending = std::move(still);
}

void LedgerAdmission::reportIgnored(const std::vector<IgnoredRow>& rows) {
  std::vector<std::string> parts;
  for (const IgnoredRow& r : rows)
    parts.push_back(fmt::format("{} ({}): {}", r.DeviceID, r.Choice, r.Reason));
  std::string digest = base::Join(parts, ", ");
  if (digest == last_ignored_) return;
  last_ignored_ = digest;
  if (!digest.empty() && logf_) {
    logf_(fmt::format("admission: {} ledger row(s) were not believed: {}", rows.size(), digest));
  }
}

base::Status LedgerAdmission::Deny(const std::string& device_id, const std::string& by,
                                   base::WallTime now) {
  std::string report_key;
  for (const AdmissionRow& r : current_.Pinned) {
    if (r.DeviceID == device_id) report_key = r.Pin.PublicKey;
  }
  Updated u = UpdateAdmissions(data_dir_, [&](AdmissionLedger& l, bool) -> base::Result<bool> {
    std::string key = report_key;
    if (auto it = l.Pinned.find(device_id); it != l.Pinned.end()) key = it->second.PublicKey;
    l.Deny(device_id, key, by, now);
    return true;
  });
  if (u.err) return base::Fail(u.err);
  return base::Ok();
}

base::Status LedgerAdmission::InstallOwner(const std::vector<AdmissionStatement>& statements,
                                           base::WallTime, const OwnerGenesis& genesis) {
  auto owner = LoadOwnerRecord(data_dir_);
  if (!owner) return base::Fail(owner.error());
  if (owner->record) return base::Fail(Refusal("owner_key_set", 409));
  OwnerRecord rec;
  rec.Version = 1;
  rec.Network = network_;
  rec.Genesis = genesis;
  if (Resolve(rec).err) return base::Fail(Refusal("bad-signature", 403));
  auto seen = LoadSeen(data_dir_);
  if (!seen) return base::Fail(seen.error());
  for (const AdmissionStatement& s : statements) {
    if (!s.Signer.empty()) return base::Fail(Refusal("other-signer", 400));
    auto mark = seen->Devices.find(s.DeviceID);
    std::string why = VerifyStatement(network_, genesis.PublicKey,
                                      mark == seen->Devices.end() ? "" : mark->second, nullptr, s);
    if (!why.empty()) return base::Fail(Refusal(why, RefusalStatus(why)));
  }
  Updated u = UpdateAdmissions(data_dir_, [&](AdmissionLedger& l, bool) -> base::Result<bool> {
    if (l.Network.empty()) l.Network = network_;
    l.Statements.insert(l.Statements.end(), statements.begin(), statements.end());
    return true;
  });
  if (u.err) return base::Fail(u.err);
  return SaveOwnerRecord(data_dir_, rec);
}

base::Status LedgerAdmission::RotateOwner(const OwnerRotation& rotation) {
  auto owner = LoadOwnerRecord(data_dir_);
  if (!owner) return base::Fail(owner.error());
  if (!owner->record) return base::Fail(Refusal("no-owner-key", 409));
  OwnerRecord rec = *owner->record;
  rec.Rotations.push_back(rotation);
  if (Resolve(rec).err) return base::Fail(Refusal("bad-signature", 403));
  return SaveOwnerRecord(data_dir_, rec);
}

base::Status LedgerAdmission::AppendStatement(base::WallTime, const AdmissionStatement& s) {
  auto owner = LoadOwnerRecord(data_dir_);
  if (!owner) return base::Fail(owner.error());
  if (!owner->record) return base::Fail(Refusal("no-owner-key", 409));
  Resolved r = Resolve(*owner->record);
  if (r.err) return base::Fail(Refusal("bad-signature", 403));
  if (!s.Signer.empty()) return base::Fail(Refusal("other-signer", 400));
  auto seen = LoadSeen(data_dir_);
  if (!seen) return base::Fail(seen.error());
  auto it = seen->Devices.find(s.DeviceID);
  const std::string mark = it == seen->Devices.end() ? "" : it->second;
  std::string why = VerifyStatement(network_, r.primary, mark, nullptr, s);
  if (!why.empty()) return base::Fail(Refusal(why, RefusalStatus(why)));
  if (!mark.empty() && !(s.TS > mark)) return base::Fail(Refusal("replayed", 409));
  Updated u = UpdateAdmissions(data_dir_, [&](AdmissionLedger& l, bool) -> base::Result<bool> {
    if (l.Network.empty()) l.Network = network_;
    l.Statements.push_back(s);
    return true;
  });
  if (u.err) return base::Fail(u.err);
  return base::Ok();
}

}  // namespace admission
