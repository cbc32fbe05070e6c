// The records the control API reads from the daemon and shows: the status
// document's parts (NetInfo, ListenPortInfo, the LAN lane rows, the queue
// lane, the admission summary), the saved networks, the ssh door, and the
// admission records it passes through.
//
// The daemon fills them through the hooks of control::Config
// (control/config.h); the API (control/api.cc, control/status.cc) turns
// them into JSON. Each field's comment names its JSON key; a key marked "?"
// is left out when the field is empty, zero or false.
//
// RFC3339 and PeerOnline are the two rules the status document shares with
// the station explanation and the daemon's network facts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace control {

// A peer counts as online while its last handshake is less than this old.
inline constexpr base::Duration kOnlineWindow = base::seconds(180);

// RFC 3339 in UTC with whole seconds ("2026-01-01T10:00:00Z"); "" for the
// zero time, so an optional key is then left out.
std::string RFC3339(base::WallTime t);

// The last handshake is set and lies less than kOnlineWindow before now.
bool PeerOnline(base::WallTime last_handshake, base::WallTime now);

// One JSON document carried through unchanged: the admission module's
// records (the report, the owner state, signed statements, the genesis and
// rotation records) are its own; the API only forwards them.
struct RawJSON {
  std::string text;  // one JSON value

  bool operator==(const RawJSON&) const = default;
};

// One peer's LAN lane facts as the status shows them.
struct PeerLane {
  std::string Lane;             // "lane"
  std::string Door;             // "lan_door"
  std::string Reason;           // "lane_reason"
  uint64_t LANBytes = 0;        // "lan_bytes"
  uint64_t OverlayBytes = 0;    // "overlay_bytes"
  std::string PeerBuild;        // "peer_build" ?
  double LANRateMbitS = 0;      // "lan_rate_mbit_s"
  double OverlayRateMbitS = 0;  // "overlay_rate_mbit_s"
  double LANPeakMbitS = 0;      // "lan_peak_mbit_s"
  double OverlayPeakMbitS = 0;  // "overlay_peak_mbit_s"
  std::string Finding;          // "lane_finding" ?
};

// The queue lane's counters ("queue_lane").
struct QueueLane {
  int Port = 0;                       // "port"
  std::vector<std::string> Prefixes;  // "prefixes"
  uint64_t Fallbacks = 0;             // "fallbacks"
  bool FallingBack = false;           // "falling_back"
  bool Wedged = false;                // "wedged"
  uint64_t Resent = 0;                // "resent"
};

// The admission summary of the status ("admission").
struct AdmissionSummary {
  std::string Holder;     // "holder"
  int Pinned = 0;         // "pinned"
  int Pending = 0;        // "pending"
  int Denied = 0;         // "denied"
  bool OwnerSet = false;  // "owner_set"
  int Ignored = 0;        // "ignored"
  int LedgerVersion = 0;  // "ledger_version"
  int LedgerWrites = 0;   // "ledger_writes"
  std::string Error;      // "error" ?
};

// The daemon's facts merged into GET /status; never sent by itself.
struct NetInfo {
  std::optional<AdmissionSummary> Admission;    // "admission" ?
  std::string ControlPlane;                     // "control_plane" ?
  std::string Role;                             // "role" ?
  std::string NetworkID;                        // "network_id" ?
  std::string Purpose;                          // "purpose" ?
  std::string LANLane;                          // "lan_lane" ?
  std::string LANDoor;                          // "lan_door" ?
  std::map<std::string, PeerLane> Lanes;        // by device id, into each peer's row
  std::optional<control::QueueLane> QueueLane;  // "queue_lane" ?
  std::string Relay;                            // "relay" ?
  std::string RelayFrom;                        // "relay_from" ?
  std::string RelayKeeper;                      // "relay_keeper" ?
  uint64_t Requests = 0;                        // "control_plane_requests" ?
  bool AccountAdmin = false;                    // "account_admin" ?
  std::string Watch;                            // "watch" ?
  std::string KeeperLane;                       // "keeper_lane" ?
  std::string DeviceName;                       // "device_name" ?
  std::string HTTPSName;                        // "https_name" ?
  bool HTTPSReady = false;                      // "https_ready" ?
  std::string NetworkLink;                      // "network_link" ?
  bool LinkReady = false;                       // "link_ready" ?
  std::string LinkAddr;                         // "link_addr" ?
  std::string LinkReason;                       // "link_reason" ?
};

// The home UDP port's facts.
struct ListenPortInfo {
  int Home = 0;                    // "listen_port_home" ?
  std::string Source;              // "listen_port_source" ?
  base::WallTime FallbackSince{};  // "listen_port_fallback_since" ?, zero when none
  std::string FallbackReason;      // "listen_port_fallback_reason" ?
};

// One saved network.
struct SavedNetwork {
  std::string ID;            // "id"
  bool Active = false;       // "active"
  std::string ControlPlane;  // "control_plane" ?
  std::string NetworkID;     // "network_id" ?
  std::string Repo;          // "repo" ?
  std::string DeviceID;      // "device_id" ?
  std::string Role;          // "role" ?
  bool Revoked = false;      // "revoked" ?
  std::string Purpose;       // "purpose" ?

  bool operator==(const SavedNetwork&) const = default;
};

// The ssh door's state (GET /ssh-door, and the answer of POST /ssh-door).
struct SSHDoorPayload {
  bool Open = false;    // "open"
  int Port = 0;         // "port"
  std::string Until;    // "until" ?
  std::string By;       // "by" ?
  bool Always = false;  // "always" ?

  bool operator==(const SSHDoorPayload&) const = default;
};

// The body of POST /admissions/owner: exactly one of Genesis and Rotate,
// with the statements that come with a genesis.
struct AdmissionOwnerRequest {
  std::optional<RawJSON> Genesis;   // "genesis" ?
  std::optional<RawJSON> Rotate;    // "rotate" ?
  std::vector<RawJSON> Statements;  // "statements" ?
};

// The error payload by which an admission hook refuses a write with its own
// status: the API answers Status with "error" = Code. Made with
// base::WithPayload(text, AdmissionRefusal{...}).
struct AdmissionRefusal {
  std::string Code;
  int Status = 0;
};

}  // namespace control
