// Path tiers: which path each configured peer's traffic takes.
//
// After every pass the syncer classifies each peer the engine holds: on the
// same local network, direct over the internet, through the hosted relay,
// idle (an on-demand peer nobody needs now) or unreachable, with the reason
// (the peer is offline, it cannot be punched through, or it is still
// connecting). Status, the front door's rows and the dial texts show them;
// the relay transitions engage a relay for peers that cannot be punched
// through; moves between tiers are logged once, as they happen.
//
// This header holds the record, the classification and its silence runs,
// the move log and the status sentence, all pure. The Syncer records,
// republishes and hands out the tiers (syncer/syncer.h); the link
// memory (syncer/link_memory.h) fills the last-connected and
// down-since times that survive restarts.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "documents/documents.h"
#include "engine/engine.h"
#include "logsink/sink.h"
#include "syncer/peer_derivation.h"

namespace syncer {

inline constexpr std::string_view kTierSameNetwork = "same-network";
inline constexpr std::string_view kTierDirect = "direct";
inline constexpr std::string_view kTierRelay = "relay";
inline constexpr std::string_view kTierIdle = "idle";
inline constexpr std::string_view kTierUnreachable = "unreachable";

inline constexpr std::string_view kReasonPeerOffline = "peer-offline";
inline constexpr std::string_view kReasonCannotPunch = "cannot-punch";
inline constexpr std::string_view kReasonConnecting = "connecting";

// A handshake at most this old counts as connected: the engine's session
// window.
inline constexpr base::Duration kHandshakeWindow = engine::kSessionWindow;
// A heartbeat older than this means the peer is offline.
inline constexpr base::Duration kAbandonedAfter = base::hours(48);
// Silent passes before a peer that keeps writing its document reads as one
// that cannot be punched through.
inline constexpr int kPollsBeforeCannotPunch = 3;

// The handshake is set and at most kHandshakeWindow before now.
bool HandshakeFresh(base::WallTime handshake, base::WallTime now);

// text parses as "ip:port" inside the engine's relay prefix fd52:4c59::/32.
bool IsRelayEndpoint(std::string_view text);

struct PeerTier {
  std::string device_id;
  std::string name;                 // from the device's document; "" when missing
  std::string tier;                 // one of the kTier words
  bool on_demand = false;           // an on-demand peer of this device
  base::WallTime lease_until{};     // end of its on-demand lease; zero when none
  std::string reason;               // only for "unreachable": one of the kReason words
  base::WallTime last_seen{};       // the document's heartbeat; zero when none
  std::string relay;                // "engaged", "off", "failing", "relayed"; set by PeerTiers
  std::string relay_reason;         // the failure's text with "failing"
  base::WallTime last_connected{};  // the last handshake, as the link memory keeps it
  base::WallTime down_since{};      // for "unreachable": since when, as the link memory keeps it

  // The status sentence: "berlin: unreachable (cannot-punch), down since
  // 2026-01-01T10:00:00Z (1h 5m), last connected 2026-01-01T09:58:00Z, its
  // heartbeat 2m ago".
  std::string Words(base::WallTime now) const;

  bool operator==(const PeerTier&) const = default;
};

// "%dd %dh" from one day, "%dm" below one hour, else "%dh %dm"; negative
// spans count as 0.
std::string Span(base::Duration d);

// One peer's run of silent passes.
struct Silence {
  int polls = 0;           // computations in a row without a recent handshake
  base::WallTime since{};  // when the run began
  bool lost = false;       // the peer had had a handshake before the run began

  bool operator==(const Silence&) const = default;
};

using Silences = std::map<std::string, Silence, std::less<>>;
using Leases = std::map<std::string, base::WallTime, std::less<>>;

// What the relay transitions noted for a peer.
struct RelayNote {
  std::string word;    // "engaged", "off" or "failing"
  std::string reason;  // the failure's text, with "failing" only
};
using RelayNotes = std::map<std::string, RelayNote, std::less<>>;

// What a pass classified with, kept to reclassify between passes: copies.
// The device list one pass read, shared by everything that keeps it past
// the pass instead of copied.
using DeviceList = std::shared_ptr<const std::vector<documents::Device>>;

struct TierInputs {
  DeviceList devices;
  Silences silences;
  ActiveSet active;
  Leases leases;
  ActiveSet on_demand;
};

struct TierResult {
  std::vector<PeerTier> tiers;  // one per state, in the states' order
  Silences silences;            // exactly the peers found unreachable
};

// Classifies each engine peer state. A peer in on_demand but not in active
// is idle; one with a fresh handshake is relay (relay endpoint), same-network
// (its endpoint is exactly its sighting) or direct; any other continues its
// silence run and is unreachable.
TierResult TiersFrom(const std::vector<engine::PeerState>& states,
                     const std::vector<documents::Device>& devices, const Sightings& sightings,
                     const Silences& silences, base::WallTime now, const ActiveSet& active,
                     const Leases& leases, const ActiveSet& on_demand);

// Logs every peer of next that was in prev with another tier, unless one of
// the two is idle: "path: <name> (<id>) <old> -> <new> (<reason>)", the
// reason part only when the new record has one.
void LogTierMoves(const std::vector<PeerTier>& prev, const std::vector<PeerTier>& next,
                  const logsink::LogFunc& logf);

}  // namespace syncer
