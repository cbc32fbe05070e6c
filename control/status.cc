// GET /status: the daemon's state, the engine's peers with their tiers and
// LAN lane rows, the daemon's network facts and the home port's facts, as
// one document with a fixed key order.
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "control/internal/api.h"

namespace control::internal {
namespace {

// The front door's bound of calls in flight per station, shown when the
// network has a link.
constexpr int kDoorUpstreamCap = 32;

// An empty value leaves the key out, so a reader must take a missing key as "not set" rather than
// expect an empty string.
void PutText(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
// False is shown by the key's absence; the value false is never written here.
void PutTrue(Json& o, const char* key, bool v) {
  if (v) o[key] = true;
}
// Whether the key appears depends on the text RFC3339 gives: an empty one leaves it out.
void PutTime(Json& o, const char* key, base::WallTime t) { PutText(o, key, RFC3339(t)); }

// Merges what three sources know of one peer. The engine's part is always there; tier and lane may
// be null, and their keys are then missing. The caller passes now, so peers of one document are
// judged against the same moment.
Json PeerStatusOf(const engine::PeerState& st, const syncer::PeerTier* tier, const PeerLane* lane,
                  base::WallTime now) {
  Json p = Json::object();
  p["device_id"] = st.DeviceID;
  p["overlay_ip"] = st.OverlayIP;
  p["endpoint"] = st.Endpoint;
  if (!st.Candidates.empty()) p["candidates"] = st.Candidates;
  // These defaults hold for a peer that never shook hands and for one whose last handshake is too
  // old for PeerOnline. The second still shows its handshake time, but with online false and path
  // "none".
  std::string path = "none";
  bool online = false;
  if (base::IsZeroTime(st.LastHandshake)) {
    p["last_handshake"] = nullptr;
  } else {
    p["last_handshake"] = RFC3339(st.LastHandshake);
    if (PeerOnline(st.LastHandshake, now)) {
      online = true;
      path = "direct";
    }
  }
  p["online"] = online;
  p["path"] = path;
  if (tier) {
    PutText(p, "name", tier->name);
    PutText(p, "tier", tier->tier);
    PutText(p, "reason", tier->reason);
    PutTime(p, "last_connected_at", tier->last_connected);
    PutTime(p, "down_since", tier->down_since);
    PutTrue(p, "on_demand", tier->on_demand);
    PutTime(p, "lease_until", tier->lease_until);
    PutText(p, "relay", tier->relay);
    PutText(p, "relay_reason", tier->relay_reason);
    // The tier only refines a path that is up: an online peer on the relay tier turns from
    // "direct" to "relay", while an offline one on the same tier keeps "none". Writing to the
    // existing key does not move it in the document.
    if (tier->tier == syncer::kTierRelay && path == "direct") p["path"] = "relay";
  }
  // Texts are dropped when empty, but the byte counts and rates are written even at 0, so a known
  // lane with no traffic differs from a peer without a lane row.
  if (lane) {
    PutText(p, "lane", lane->Lane);
    PutText(p, "lan_door", lane->Door);
    PutText(p, "lane_reason", lane->Reason);
    p["lan_bytes"] = lane->LANBytes;
    p["overlay_bytes"] = lane->OverlayBytes;
    PutText(p, "peer_build", lane->PeerBuild);
    p["lan_rate_mbit_s"] = lane->LANRateMbitS;
    p["overlay_rate_mbit_s"] = lane->OverlayRateMbitS;
    p["lan_peak_mbit_s"] = lane->LANPeakMbitS;
    p["overlay_peak_mbit_s"] = lane->OverlayPeakMbitS;
    PutText(p, "lane_finding", lane->Finding);
  }
  // Apart from the first tier block so that last_seen comes after the lane keys. It is null for a
  // known peer that was never seen, and missing when there is no tier row.
  if (tier) {
    if (base::IsZeroTime(tier->last_seen)) {
      p["last_seen"] = nullptr;
    } else {
      p["last_seen"] = RFC3339(tier->last_seen);
    }
  }
  return p;
}

Json QueueLaneOf(const QueueLane& q) {
  Json o = Json::object();
  o["port"] = q.Port;
  o["prefixes"] = q.Prefixes;
  o["fallbacks"] = q.Fallbacks;
  o["falling_back"] = q.FallingBack;
  o["wedged"] = q.Wedged;
  o["resent"] = q.Resent;
  return o;
}

// The counts and flags are written even when zero or false; the error text appears only when there
// is one.
Json AdmissionSummaryOf(const AdmissionSummary& a) {
  Json o = Json::object();
  o["holder"] = a.Holder;
  o["pinned"] = a.Pinned;
  o["pending"] = a.Pending;
  o["denied"] = a.Denied;
  o["owner_set"] = a.OwnerSet;
  o["ignored"] = a.Ignored;
  o["ledger_version"] = a.LedgerVersion;
  o["ledger_writes"] = a.LedgerWrites;
  PutText(o, "error", a.Error);
  return o;
}

// The id and the active flag are always present; the other keys depend on what was saved for the
// network.
Json SavedNetworkOf(const SavedNetwork& n) {
  Json o = Json::object();
  o["id"] = n.ID;
  o["active"] = n.Active;
  PutText(o, "control_plane", n.ControlPlane);
  PutText(o, "network_id", n.NetworkID);
  PutText(o, "repo", n.Repo);
  PutText(o, "device_id", n.DeviceID);
  PutText(o, "role", n.Role);
  PutTrue(o, "revoked", n.Revoked);
  PutText(o, "purpose", n.Purpose);
  return o;
}

}  // namespace

void ServeStatus(const Api& api, http::ResponseWriter& w) {
  std::shared_ptr<control::Engine> eng = api.engine();
  // The same engine pointer serves the whole request, so the state and the peers below describe
  // one engine, and holding it keeps that engine alive until the answer is written.
  const std::string state = api.state(eng);

  // The engine's part first, so a failed read answers before any other
  // hook runs.
  std::vector<engine::PeerState> states;
  std::vector<syncer::PeerTier> tiers;
  if (eng) {
    tiers = api.tiers();
    auto read = eng->PeerStates();
    if (!read) {
      WriteError(w, http::kStatusInternalServerError,
                 fmt::format("read engine status: {}", read.error()));
      return;
    }
    states = std::move(*read);
  }
  std::map<std::string, const syncer::PeerTier*> tier_of;
  // The map holds pointers into tiers, so that vector must not be changed until the peers are
  // built.
  for (const auto& t : tiers) tier_of[t.device_id] = &t;  // the last one wins

  const NetInfo info = api.info();
  const base::WallTime now = api.now();

  Json doc = Json::object();
  doc["state"] = state;
  PutText(doc, "build", api.config().Build);
  doc["pid"] = static_cast<int64_t>(::getpid());
  if (eng) {
    PutText(doc, "device_id", eng->DeviceID());
    base::IPAddr ip = eng->OverlayIP();
    // An invalid address becomes an empty text, which PutText leaves out.
    PutText(doc, "overlay_ip", ip.IsValid() ? ip.String() : std::string());
    if (int port = eng->ListenPort(); port != 0) doc["listen_port"] = port;
    // With an engine but no peers this stays an empty array; without an engine "peers" is null, so
    // a reader can tell the two apart.
    Json peers = Json::array();
    for (const auto& st : states) {
      auto t = tier_of.find(st.DeviceID);
      auto l = info.Lanes.find(st.DeviceID);
      peers.push_back(PeerStatusOf(st, t == tier_of.end() ? nullptr : t->second,
                                   l == info.Lanes.end() ? nullptr : &l->second, now));
    }
    doc["peers"] = std::move(peers);
    const ListenPortInfo lp = api.listenPort();
    if (lp.Home != 0) doc["listen_port_home"] = lp.Home;
    PutText(doc, "listen_port_source", lp.Source);
    PutTime(doc, "listen_port_fallback_since", lp.FallbackSince);
    PutText(doc, "listen_port_fallback_reason", lp.FallbackReason);
    PutText(doc, "portmap_endpoint", eng->MappedEndpoint());
  } else {
    doc["peers"] = nullptr;
  }
  PutText(doc, "device_name", info.DeviceName);
  PutText(doc, "https_name", info.HTTPSName);
  PutTrue(doc, "https_ready", info.HTTPSReady);
  PutText(doc, "network_link", info.NetworkLink);
  PutTrue(doc, "link_ready", info.LinkReady);
  PutText(doc, "link_addr", info.LinkAddr);
  PutText(doc, "link_reason", info.LinkReason);
  if (!info.NetworkLink.empty()) doc["door_upstream_cap"] = kDoorUpstreamCap;
  PutText(doc, "control_plane", info.ControlPlane);
  PutText(doc, "role", info.Role);
  PutText(doc, "network_id", info.NetworkID);
  if (info.Requests != 0) doc["control_plane_requests"] = info.Requests;
  PutText(doc, "purpose", info.Purpose);
  PutText(doc, "lan_lane", info.LANLane);
  PutText(doc, "lan_door", info.LANDoor);
  if (info.QueueLane) doc["queue_lane"] = QueueLaneOf(*info.QueueLane);
  PutText(doc, "relay", info.Relay);
  PutText(doc, "relay_from", info.RelayFrom);
  PutText(doc, "relay_keeper", info.RelayKeeper);
  PutTrue(doc, "account_admin", info.AccountAdmin);
  PutText(doc, "watch", info.Watch);
  PutText(doc, "keeper_lane", info.KeeperLane);
  PutText(doc, "front_door", api.frontDoor());
  // Always an array, empty when no network is saved, unlike the optional keys around it.
  Json saved = Json::array();
  for (const auto& n : api.savedNetworks()) saved.push_back(SavedNetworkOf(n));
  doc["saved_networks"] = std::move(saved);
  if (info.Admission) doc["admission"] = AdmissionSummaryOf(*info.Admission);
  // The success answer is written once, after the hooks have run; the failed engine read above is
  // the other way out, and it returns before this.
  WriteJSON(w, http::kStatusOK, doc);
}

}  // namespace control::internal
