// The commands the control API hands to the daemon: the Commander
// interface (the daemon's commander implements it) and the plain request
// and answer records its twenty operations take and give.
//
// Each operation takes first the request's context, which ends when the
// client goes away. Operations are called concurrently from several
// connections: the daemon serializes the mutating ones itself. Each field's
// comment names its JSON key; "?" marks a key that may be missing in a
// request or is left out of an answer when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/records.h"

namespace control {

// ---- requests ----

struct EnrollRequest {
  std::string Token;         // "token"
  std::string DeviceName;    // "device_name"
  std::string RepoName;      // "repo_name"
  std::string ControlPlane;  // "control_plane" ?
  std::string WorkerURL;     // "worker_url" ?
  std::string NetworkID;     // "network_id" ?
  std::string Invite;        // "invite" ?
  std::string AccountToken;  // "account_token" ?
  std::string SigninGrant;   // "signin_grant" ?
  std::string Purpose;       // "purpose" ?
  std::string GroupID;       // "group_id" ?
};

struct RevokeRequest {
  std::string DeviceID;      // "device_id"
  std::string AccountToken;  // "account_token" ?
};

struct RenameRequest {
  std::string DeviceID;      // "device_id"
  std::string Name;          // "name"
  std::string AccountToken;  // "account_token" ?
};

struct InviteRequest {
  std::string AccountToken;  // "account_token" ?
};

struct FollowAccountRequest {
  std::string AccountToken;  // "account_token"
  std::string DeviceName;    // "device_name" ?
  std::string WorkerURL;     // "worker_url" ?
  std::string SigninGrant;   // "signin_grant" ?
  bool Move = false;         // "move" ?
};

struct RotateRequest {
  std::string AccountToken;  // "account_token" ?
};

struct NetworkPurposeRequest {
  std::string Purpose;  // "purpose"
};

struct LANLaneRequest {
  std::optional<bool> Enabled;  // "enabled", must be present
};

struct RelayRequest {
  std::optional<bool> Enabled;  // "enabled", must be present
};

struct SSHDoorRequest {
  std::optional<bool> Open;  // "open", must be present
  int Seconds = 0;           // "seconds" ?
  bool Always = false;       // "always" ?
};

struct LeaveRequest {
  std::string Network;  // "network" ?: a saved network's id
};

struct ActivateRequest {
  std::string Network;  // "network": a saved network's id
};

struct SyncNowRequest {
  bool Rebind = false;   // "rebind" ?
  bool Changed = false;  // never read from JSON: set by the admission writes
};

// ---- answers ----

struct InvitePayload {
  std::string WorkerURL;  // "worker_url"
  std::string NetworkID;  // "network_id"
  std::string Invite;     // "invite"
  std::string ExpiresAt;  // "expires_at"
};

struct FollowAccountResult {
  std::string Action;     // "action"
  std::string WorkerURL;  // "worker_url"
  std::string NetworkID;  // "network_id"
  std::string Reason;     // "reason" ?
};

struct NetworkPurposePayload {
  std::string Purpose;  // "purpose"
};

struct LANLanePayload {
  bool Enabled = false;  // "enabled"
};

struct RelayPayload {
  bool Enabled = false;  // "enabled"
  std::string From;      // "from"
};

struct StatusAck {
  bool OK = false;     // "ok"
  std::string Reason;  // "reason" ?
};

struct FleetStatusPayload {
  bool OK = false;               // "ok"
  std::string Reason;            // "reason" ?
  std::string NetworkID;         // "network_id" ?
  std::optional<RawJSON> Fleet;  // "fleet" ?
};

struct AccountOfPayload {
  bool OK = false;        // "ok"
  std::string Reason;     // "reason" ?
  std::string NetworkID;  // "network_id" ?
  std::string Statement;  // "statement" ?
  std::string KID;        // "kid" ?
  int64_t ExpiresAt = 0;  // "expires_at" ?
};

struct ExplainRow {
  std::string DeviceID;                // "device_id"
  bool Revoked = false;                // "revoked"
  std::string Role;                    // "role" ?
  std::string AddedAt;                 // "added_at" ?
  std::string OverlayIP;               // "overlay_ip" ?
  int BackendPort = 0;                 // "backend_port" ?
  int FrontDoorPort = 0;               // "front_door_port" ?
  std::vector<int> IngressPorts;       // "ingress_ports" ?
  std::string Platform;                // "platform" ?
  std::vector<std::string> Endpoints;  // "endpoints"
  bool IsActivePeer = false;           // "is_active_peer"
  std::optional<bool> Self;            // "self" ?
  std::optional<bool> Online;          // "online" ?
  std::string LastHandshake;           // "last_handshake" ?
  std::string Endpoint;                // "endpoint" ?
  std::string Tier;                    // "tier" ?
  std::string Reason;                  // "reason" ?
  std::string LastConnectedAt;         // "last_connected_at" ?
  std::string DownSince;               // "down_since" ?
};

struct ExplainStation {
  std::string Name;                   // "name"
  std::string NetworkID;              // "network_id" ?
  std::vector<ExplainRow> Rows;       // "rows"
  std::vector<std::string> Verdicts;  // "verdicts"
};

// ---- the group's files ----

struct GroupEntry {
  std::string Name;  // "name"
  std::string Path;  // "path": relative to the group's lane
  std::string Kind;  // "kind"
  std::string SHA;   // "sha" ?
};

struct GroupListing {
  std::string GroupID;              // "group_id"
  std::vector<GroupEntry> Entries;  // "entries": never null
};

struct GroupFile {
  std::string Path;     // "path"
  std::string Content;  // the file's bytes (sent as "content", standard base64)
  std::string SHA;      // "sha"
};

struct GroupFileWritten {
  std::string SHA;  // "sha": the new content hash
};

// ---- the commander ----

class Commander {
 public:
  virtual ~Commander() = default;

  virtual base::Result<AccountOfPayload> AccountOf(const base::Context& ctx) = 0;
  virtual base::Status Activate(const base::Context& ctx, const ActivateRequest& req) = 0;
  virtual base::Status Enroll(const base::Context& ctx, const EnrollRequest& req) = 0;
  virtual base::Result<control::ExplainStation> ExplainStation(const base::Context& ctx,
                                                               const std::string& name) = 0;
  virtual base::Result<FleetStatusPayload> FleetStatus(const base::Context& ctx) = 0;
  virtual base::Result<FollowAccountResult> FollowAccount(const base::Context& ctx,
                                                          const FollowAccountRequest& req) = 0;
  virtual base::Result<control::GroupFile> GroupFile(const base::Context& ctx,
                                                     const std::string& path) = 0;
  virtual base::Result<GroupListing> GroupFiles(const base::Context& ctx,
                                                const std::string& dir) = 0;
  virtual base::Result<InvitePayload> Invite(const base::Context& ctx,
                                             const InviteRequest& req) = 0;
  virtual base::Status Leave(const base::Context& ctx, const LeaveRequest& req) = 0;
  // content: the file's bytes (decoded); expected_sha: the hash the writer
  // last read, empty for a new file.
  virtual base::Result<GroupFileWritten> PutGroupFile(const base::Context& ctx,
                                                      const std::string& path,
                                                      const std::string& content,
                                                      const std::string& expected_sha) = 0;
  virtual base::Status Rename(const base::Context& ctx, const RenameRequest& req) = 0;
  virtual base::Status Revoke(const base::Context& ctx, const RevokeRequest& req) = 0;
  virtual base::Status Rotate(const base::Context& ctx, const RotateRequest& req) = 0;
  virtual base::Result<LANLanePayload> SetLANLane(const base::Context& ctx, bool enabled) = 0;
  virtual base::Result<NetworkPurposePayload> SetNetworkPurpose(const base::Context& ctx,
                                                                const std::string& purpose) = 0;
  virtual base::Result<RelayPayload> SetRelay(const base::Context& ctx, bool enabled) = 0;
  virtual base::Result<SSHDoorPayload> SetSSHDoor(const base::Context& ctx, bool open, int seconds,
                                                  bool always) = 0;
  // document: the status document's bytes, one JSON object.
  virtual base::Result<StatusAck> StatusDoc(const base::Context& ctx,
                                            const std::string& document) = 0;
  virtual base::Status SyncNow(const base::Context& ctx, const SyncNowRequest& req) = 0;
};

}  // namespace control
