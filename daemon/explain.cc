// The station explanation: its rows, their tiers, the verdicts, and the
// daemon's read of the cache, the engine and the syncer.
#include "daemon/explain.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "control/records.h"
#include "daemon/chain_dial.h"
#include "daemon/daemon.h"
#include "daemon/saved_networks.h"
#include "membership/snapshot.h"

namespace dovand {
namespace {

// Folds A to Z only and leaves other bytes alone, so the result does not depend on the locale and
// UTF-8 names stay intact. Accented letters therefore still differ by case.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int rank(const control::ExplainRow& row) {
  if (!row.IsActivePeer) return 2;
  // An unset Online counts as not online, since explainRows sets the field only when it is true.
  return row.Online.value_or(false) ? 0 : 1;
}

bool isSelf(const control::ExplainRow& row) { return row.Self.value_or(false); }

}  // namespace

std::vector<control::ExplainRow> explainRows(std::string_view name,
                                             const std::vector<documents::Device>& devices,
                                             const std::vector<engine::PeerState>& states,
                                             std::string_view self_id, base::WallTime now) {
  // The map points into states, so that vector must stay unchanged while the rows are built. If a
  // device id occurs twice, emplace keeps the first state.
  std::map<std::string, const engine::PeerState*> by_id;
  for (const auto& st : states) by_id.emplace(st.DeviceID, &st);
  const std::string wanted = lowerASCII(base::TrimSpace(name));
  std::vector<control::ExplainRow> rows;
  for (const auto& d : devices) {
    // The name is compared without regard to ASCII case and with the spaces around the query
    // removed; the device id must match the query exactly as given. So " Mini " finds a device
    // named "mini", while an id with spaces around it finds nothing. Revoked devices are kept for
    // the verdicts.
    if (lowerASCII(d.name) != wanted && d.device_id != name) continue;
    control::ExplainRow row;
    row.DeviceID = d.device_id;
    row.Revoked = d.revoked;
    row.Role = d.role;
    row.AddedAt = control::RFC3339(d.added_at);
    row.OverlayIP = d.overlay_ip;
    row.BackendPort = d.backend_port;
    row.FrontDoorPort = d.front_door_port;
    row.IngressPorts = d.ingress_ports;
    row.Platform = d.platform;
    row.Endpoints = d.endpoints.lan;
    // LAN endpoints come first, then the observed ones; duplicates are not removed.
    row.Endpoints.insert(row.Endpoints.end(), d.endpoints.observed.begin(),
                         d.endpoints.observed.end());
    if (!self_id.empty() && d.device_id == self_id) row.Self = true;
    if (auto it = by_id.find(d.device_id); it != by_id.end()) {
      const engine::PeerState& st = *it->second;
      row.IsActivePeer = true;
      if (control::PeerOnline(st.LastHandshake, now)) row.Online = true;
      row.LastHandshake = control::RFC3339(st.LastHandshake);
      row.Endpoint = st.Endpoint;
    }
    rows.push_back(std::move(row));
  }
  // Stability keeps the snapshot's order within a rank: offline peer A, online B, device C without
  // a peer state and online D come out as B, D, A, C.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return rows;
}

std::vector<control::ExplainRow> withTiers(std::vector<control::ExplainRow> rows,
                                           const std::vector<syncer::PeerTier>& tiers) {
  std::map<std::string, const syncer::PeerTier*> by_id;
  // A later tier for the same device replaces an earlier one, unlike the peer states in
  // explainRows, where the first is kept.
  for (const auto& t : tiers) by_id[t.device_id] = &t;
  for (auto& row : rows) {
    if (!row.IsActivePeer) continue;
    auto it = by_id.find(row.DeviceID);
    if (it == by_id.end()) continue;
    row.Tier = it->second->tier;
    row.Reason = it->second->reason;
    row.LastConnectedAt = control::RFC3339(it->second->last_connected);
    row.DownSince = control::RFC3339(it->second->down_since);
  }
  return rows;
}

std::string silenceWords(const control::ExplainRow& row) {
  std::vector<std::string> parts;
  if (!row.Reason.empty()) parts.push_back(row.Reason);
  if (!row.DownSince.empty()) parts.push_back("down since " + row.DownSince);
  if (!row.LastConnectedAt.empty()) {
    parts.push_back("last connected " + row.LastConnectedAt);
  } else if (!row.Reason.empty()) {
    // Said only when a reason is present. A reason alone gives " (reason, never connected)", a
    // down time alone gives " (down since t)", and a row with no tier details gives an empty
    // string and no claim.
    parts.push_back("never connected");
  }
  if (parts.empty()) return "";
  return " (" + base::Join(parts, ", ") + ")";
}

std::vector<std::string> explainVerdicts(std::string_view name,
                                         const std::vector<control::ExplainRow>& rows,
                                         std::string_view via) {
  std::vector<std::string> out;
  const std::string quoted = base::Quote(name);
  if (rows.empty()) {
    out.push_back(fmt::format("no-such-name: no device in this network is named {}", quoted));
    return out;
  }
  // Three matching rows with one revoked give live = 2, so both duplicate-name with 2 and
  // revoked-rows with 1 are reported. The verdicts from here on are independent and can appear
  // together.
  const auto live =
      std::count_if(rows.begin(), rows.end(), [](const auto& r) { return !r.Revoked; });
  if (live > 1) {
    out.push_back(fmt::format(
        "duplicate-name: {} non-revoked rows share the name {} — clients may dial either; revoke "
        "the dead one (POST /revoke, account sign-in on an account network)",
        live, quoted));
  }
  if (const auto revoked = static_cast<long>(rows.size()) - live; revoked > 0) {
    out.push_back(fmt::format(
        "revoked-rows: {} revoked row(s) still in the address book (historical, harmless — "
        "clients skip them)",
        revoked));
  }
  // At most one such verdict is given, for the first matching row. An active peer with no endpoint
  // is passed over.
  for (const auto& r : rows) {
    if (r.IsActivePeer && !r.Online.value_or(false) && !r.Endpoint.empty()) {
      out.push_back("not-answering: the active peer has an endpoint but no recent handshake" +
                    silenceWords(r));
      break;
    }
  }
  if (!via.empty()) {
    for (const auto& r : rows) {
      // Active peers are skipped because a tunnel to them exists, and rows without an overlay
      // address because there is nothing to dial.
      if (r.Revoked || isSelf(r) || r.IsActivePeer || r.OverlayIP.empty()) continue;
      out.push_back(fmt::format(
          "chained: this member holds no tunnel to {} (members peer with the authority only) — a "
          "dial to {} goes through the authority {}",
          quoted, r.OverlayIP, via));
    }
  }
  for (const auto& r : rows) {
    // A backend port of 0 is what marks a client-only device here. The door counts as open when
    // kSSHDoorPort is among the ingress ports. Unlike the chained check, this one also covers
    // active peers, so one row can be online and still get the verdict.
    if (r.Revoked || isSelf(r) || r.BackendPort != 0 || r.OverlayIP.empty() ||
        r.Platform == "ios" ||
        std::find(r.IngressPorts.begin(), r.IngressPorts.end(), kSSHDoorPort) !=
            r.IngressPorts.end()) {
      continue;
    }
    out.push_back(fmt::format(
        "ssh-door-closed: {} is a client-only device and its ssh door is closed — a dial to "
        "{}:{} is refused until it opens the door from the Wendle on that machine (Touch ID), "
        "for an hour or kept open",
        quoted, r.OverlayIP, kSSHDoorPort));
  }
  return out;
}

// Follows the active mark on disk, not active_slot_id_, so during an enrolment beside a saved
// network it still reads the former one. No active slot and no snapshot file both give an empty
// snapshot, which ends in a no-such-name verdict; other read errors are returned.
base::Result<membership::Snapshot> Daemon::cachedSnapshot() const {
  auto slot = ActiveSlot(opts_.DataDir);
  if (!slot) return base::Fail(slot.error());
  if (slot->empty()) return membership::Snapshot{};
  auto snap = membership::LoadSnapshot(SlotDir(opts_.DataDir, *slot));
  if (!snap) {
    if (base::Is(snap.error(), base::ErrNotExist)) return membership::Snapshot{};
    return base::Fail(snap.error());
  }
  return snap;
}

base::Result<control::ExplainStation> Daemon::explainStation(const std::string& name) const {
  auto snap = cachedSnapshot();
  if (!snap) return base::Fail(snap.error());
  std::string self_id;
  std::shared_ptr<engine::Engine> eng;
  {
    // The engine pointer is copied under the lock and used after it is released. The copy keeps
    // the engine alive if the overlay is stopped meanwhile, and mu_ is not held during the read.
    std::lock_guard lock(mu_);
    self_id = device_id_;
    eng = eng_;
  }
  std::vector<engine::PeerState> states;
  if (eng) {
    // A failed read is not an error for the caller: states stays empty, and the rows then show
    // what the documents say with no active peers.
    if (auto read = eng->PeerStates()) states = std::move(*read);
  }
  control::ExplainStation out;
  out.Name = name;
  out.Rows = withTiers(explainRows(name, snap->devices, states, self_id, clock_.WallNow()),
                       currentTiers());
  out.NetworkID = netInfo().NetworkID;
  // Works on the rows after withTiers has filled them, because silenceWords takes the reason and
  // times for not-answering from the tier fields.
  out.Verdicts = explainVerdicts(name, out.Rows, chainAuthorityLabel(self_id, *snap));
  return out;
}

}  // namespace dovand
