// The command routes: each reads and checks its request, calls its
// Commander operation and answers the result or the error, with the
// request's secrets redacted.
#include <algorithm>
#include <utility>

#include "accounts/errors.h"
#include "base/text.h"
#include "control/command_api.h"
#include "control/internal/commands.h"

namespace control::internal {
namespace {

using ApiPtr = std::shared_ptr<const Api>;
using W = http::ResponseWriter;
using R = http::Request;
using Secrets = std::vector<std::string>;

// The secrets of a request: its record's values, and the same keys of the
// body as it parsed (a body that failed to decode may still carry them).
Secrets Collect(Secrets values, const Json& raw, const std::vector<std::string>& keys) {
  // Example: an unknown field stops Fill before account_token is copied. The record's value is
  // then empty, but raw still holds the token and it is added here. A value already in the list is
  // not added twice.
  for (std::string& s : SecretsOf(raw, keys)) {
    if (std::find(values.begin(), values.end(), s) == values.end()) values.push_back(std::move(s));
  }
  return values;
}

// For requests refused before the Commander is called. The status is 400 unless WriteCommandError
// finds a body over the limit and makes it 413.
void WriteBad(W& w, std::string_view what, const base::Error& err, const Secrets& secrets = {}) {
  WriteCommandError(w, what, http::kStatusBadRequest, err, secrets);
}

// Runs to_json only on success, since the payload exists only then. The secrets are applied to the
// error answer alone; a success document goes out as built.
template <class T, class ToJSON>
void WriteResult(W& w, std::string_view what, const base::Result<T>& res, const Secrets& secrets,
                 ToJSON to_json) {
  if (!res) return WriteCommandError(w, what, CommandStatus(res.error()), res.error(), secrets);
  WriteJSON(w, http::kStatusOK, to_json(*res));
}

// open and port are in every answer, even when the door is closed. The other keys appear only when
// they have something to say, so a client must read a missing "always" as false.
Json SSHDoorJSON(const SSHDoorPayload& d) {
  Json doc = Json::object();
  doc["open"] = d.Open;
  doc["port"] = d.Port;
  if (!d.Until.empty()) doc["until"] = d.Until;
  if (!d.By.empty()) doc["by"] = d.By;
  if (d.Always) doc["always"] = true;
  return doc;
}

// An empty value leaves the key out altogether, so clients see a missing key rather than an empty
// string.
void PutText(Json& doc, const char* key, const std::string& value) {
  if (!value.empty()) doc[key] = value;
}

Json ExplainJSON(const ExplainStation& e) {
  Json doc = Json::object();
  doc["name"] = e.Name;
  PutText(doc, "network_id", e.NetworkID);
  // Starts as an array, so a station without rows answers [] and not null.
  Json rows = Json::array();
  for (const ExplainRow& row : e.Rows) {
    Json r = Json::object();
    r["device_id"] = row.DeviceID;
    r["revoked"] = row.Revoked;
    PutText(r, "role", row.Role);
    PutText(r, "added_at", row.AddedAt);
    PutText(r, "overlay_ip", row.OverlayIP);
    // A port of 0 stands for none and is left out, like the empty texts.
    if (row.BackendPort != 0) r["backend_port"] = row.BackendPort;
    if (row.FrontDoorPort != 0) r["front_door_port"] = row.FrontDoorPort;
    if (!row.IngressPorts.empty()) r["ingress_ports"] = row.IngressPorts;
    PutText(r, "platform", row.Platform);
    r["endpoints"] = row.Endpoints;
    r["is_active_peer"] = row.IsActivePeer;
    // Both self and online have three states: true, false, and left out when the optional holds
    // nothing. Writing false for an empty one would claim something that is not known.
    if (row.Self) r["self"] = *row.Self;
    if (row.Online) r["online"] = *row.Online;
    PutText(r, "last_handshake", row.LastHandshake);
    PutText(r, "endpoint", row.Endpoint);
    PutText(r, "tier", row.Tier);
    PutText(r, "reason", row.Reason);
    PutText(r, "last_connected_at", row.LastConnectedAt);
    PutText(r, "down_since", row.DownSince);
    rows.push_back(std::move(r));
  }
  doc["rows"] = std::move(rows);
  doc["verdicts"] = e.Verdicts;
  return doc;
}

// Shared by the routes with a required flag, for a body that leaves the flag out or sets it to
// null.
base::Error BothFlagsText(std::string_view key) {
  return base::Errorf("the body says {}: true or false", base::Quote(key));
}

// A route whose Commander must be present: runs body(commands) or answers
// 503.
template <class Body>
auto Command(const ApiPtr& api, std::string what, Body body) {
  // The closure owns a copy of the api pointer, so the Api lives as long as the route does. The
  // Commander is looked up on every request and not when the route is made.
  return [api, what = std::move(what), body = std::move(body)](W& w, R& r) {
    const std::shared_ptr<Commander>& commands = api->config().Commands;
    // Answered before the body is read, so even a malformed request gets 503 while there is no
    // Commander.
    if (!commands) return WriteUnavailable(w, what);
    body(*commands, what, w, r);
  };
}

// The pattern of the routes that carry secrets: decode, collect the secrets, and only then answer
// a decode error, check the record and call the operation. Each answer after the collecting can
// then be redacted.
void Enroll(Commander& c, std::string_view what, W& w, R& r) {
  EnrollRequest req;
  Fields f;
  f.Text("token", &req.Token)
      .Text("device_name", &req.DeviceName)
      .Text("repo_name", &req.RepoName)
      .Text("control_plane", &req.ControlPlane)
      .Text("worker_url", &req.WorkerURL)
      .Text("network_id", &req.NetworkID)
      .Text("invite", &req.Invite)
      .Text("account_token", &req.AccountToken)
      .Text("signin_grant", &req.SigninGrant)
      .Text("purpose", &req.Purpose)
      .Text("group_id", &req.GroupID);
  Json raw;
  // The status is held back instead of returned at once, because the secrets have to be collected
  // first, also from a body that failed.
  auto st = DecodeBody(r, f, false, &raw);
  // The invite and the sign-in grant are credentials as much as the tokens.
  const Secrets secrets = Collect({req.Token, req.AccountToken, req.Invite, req.SigninGrant}, raw,
                                  {"token", "account_token", "invite", "signin_grant"});
  if (!st) return WriteBad(w, what, st.error(), secrets);
  // Runs before the Commander, so a request that mixes the lanes never reaches the operation.
  if (auto v = ValidateEnroll(req); !v) return WriteBad(w, what, v.error(), secrets);
  // ErrAlreadyEnrolled from the operation becomes 409 through CommandStatus.
  WriteCommandResult(w, what, c.Enroll(r.ctx, req), secrets);
}

// Only device_id is required here. An absent account_token goes to the Commander as it stands in
// the record.
void Revoke(Commander& c, std::string_view what, W& w, R& r) {
  RevokeRequest req;
  Fields f;
  f.Text("device_id", &req.DeviceID).Text("account_token", &req.AccountToken);
  Json raw;
  auto st = DecodeBody(r, f, false, &raw);
  const Secrets secrets = Collect({req.AccountToken}, raw, {"account_token"});
  if (!st) return WriteBad(w, what, st.error(), secrets);
  // Passes no secrets because the message is fixed text with nothing from the request in it.
  if (req.DeviceID.empty()) return WriteBad(w, what, base::Errorf("a device_id is required"));
  WriteCommandResult(w, what, c.Revoke(r.ctx, req), secrets);
}

// The Commander gets the name as it was sent: ValidateRename measures the trimmed name but does
// not change the record.
void Rename(Commander& c, std::string_view what, W& w, R& r) {
  RenameRequest req;
  Fields f;
  f.Text("device_id", &req.DeviceID)
      .Text("name", &req.Name)
      .Text("account_token", &req.AccountToken);
  Json raw;
  auto st = DecodeBody(r, f, false, &raw);
  const Secrets secrets = Collect({req.AccountToken}, raw, {"account_token"});
  if (!st) return WriteBad(w, what, st.error(), secrets);
  if (auto v = ValidateRename(req.DeviceID, req.Name, req.AccountToken); !v)
    return WriteBad(w, what, v.error(), secrets);
  WriteCommandResult(w, what, c.Rename(r.ctx, req), secrets);
}

// The body may be empty, so a plain POST reaches the Commander with no account token.
void Invite(Commander& c, std::string_view what, W& w, R& r) {
  InviteRequest req;
  Fields f;
  f.Text("account_token", &req.AccountToken);
  Json raw;
  auto st = DecodeBody(r, f, true, &raw);
  const Secrets secrets = Collect({req.AccountToken}, raw, {"account_token"});
  if (!st) return WriteBad(w, what, st.error(), secrets);
  auto res = c.Invite(r.ctx, req);
  // A failed mint must not show an invite either.
  Secrets with_invite = secrets;
  if (res) with_invite.push_back(res->Invite);
  // The new invite is in this document in clear, since handing it over is the purpose of the
  // route.
  WriteResult(w, what, res, with_invite, [](const InvitePayload& p) {
    Json doc = Json::object();
    doc["worker_url"] = p.WorkerURL;
    doc["network_id"] = p.NetworkID;
    doc["invite"] = p.Invite;
    doc["expires_at"] = p.ExpiresAt;
    return doc;
  });
}

// Both the account token and the sign-in grant count as secrets. No key is checked as required
// here; a body of {} reaches the Commander with the record's defaults.
void FollowAccount(Commander& c, std::string_view what, W& w, R& r) {
  FollowAccountRequest req;
  Fields f;
  f.Text("account_token", &req.AccountToken)
      .Text("device_name", &req.DeviceName)
      .Text("worker_url", &req.WorkerURL)
      .Text("signin_grant", &req.SigninGrant)
      .Bool("move", &req.Move);
  Json raw;
  auto st = DecodeBody(r, f, false, &raw);
  const Secrets secrets =
      Collect({req.AccountToken, req.SigninGrant}, raw, {"account_token", "signin_grant"});
  if (!st) return WriteBad(w, what, st.error(), secrets);
  WriteResult(w, what, c.FollowAccount(r.ctx, req), secrets, [](const FollowAccountResult& p) {
    Json doc = Json::object();
    doc["action"] = p.Action;
    doc["worker_url"] = p.WorkerURL;
    doc["network_id"] = p.NetworkID;
    // action, worker_url and network_id are in every success answer, even when empty; reason
    // appears only when there is one.
    PutText(doc, "reason", p.Reason);
    return doc;
  });
}

// An empty body is accepted, and the account token is optional.
void Rotate(Commander& c, std::string_view what, W& w, R& r) {
  RotateRequest req;
  Fields f;
  f.Text("account_token", &req.AccountToken);
  Json raw;
  auto st = DecodeBody(r, f, true, &raw);
  const Secrets secrets = Collect({req.AccountToken}, raw, {"account_token"});
  if (!st) return WriteBad(w, what, st.error(), secrets);
  WriteCommandResult(w, what, c.Rotate(r.ctx, req), secrets);
}

// Takes no secrets, so it decodes without keeping the raw document and answers errors without a
// list to redact.
void NetworkPurpose(Commander& c, std::string_view what, W& w, R& r) {
  NetworkPurposeRequest req;
  Fields f;
  f.Text("purpose", &req.Purpose);
  if (auto st = DecodeBody(r, f, false); !st) return WriteBad(w, what, st.error());
  // Stricter than ValidateEnroll, which lets an empty purpose pass: here the purpose is the whole
  // request, so {} answers 400.
  if (req.Purpose != kPurposePlace && req.Purpose != kPurposeAlwaysOn) {
    return WriteBad(w, what,
                    base::Errorf("a purpose is {} or {}", base::Quote(kPurposePlace),
                                 base::Quote(kPurposeAlwaysOn)));
  }
  WriteResult(w, what, c.SetNetworkPurpose(r.ctx, req.Purpose), {},
              [](const NetworkPurposePayload& p) {
                return Json{{"purpose", p.Purpose}};
              });
}

// The flag has to be said outright. With a plain bool, a body of {} could not be told from
// {"enabled":false} and would switch the lane off.
void LANLane(Commander& c, std::string_view what, W& w, R& r) {
  LANLaneRequest req;
  Fields f;
  f.OptionalBool("enabled", &req.Enabled);
  if (auto st = DecodeBody(r, f, false); !st) return WriteBad(w, what, st.error());
  if (!req.Enabled) return WriteBad(w, what, BothFlagsText("enabled"));
  // The dereference relies on the check above. The answer shows the state the Commander returned,
  // not the flag from the request.
  WriteResult(w, what, c.SetLANLane(r.ctx, *req.Enabled), {}, [](const LANLanePayload& p) {
    return Json{{"enabled", p.Enabled}};
  });
}

// Follows the same rule as LANLane: {} and {"enabled":null} both answer 400 and change nothing.
void Relay(Commander& c, std::string_view what, W& w, R& r) {
  RelayRequest req;
  Fields f;
  f.OptionalBool("enabled", &req.Enabled);
  if (auto st = DecodeBody(r, f, false); !st) return WriteBad(w, what, st.error());
  if (!req.Enabled) return WriteBad(w, what, BothFlagsText("enabled"));
  WriteResult(w, what, c.SetRelay(r.ctx, *req.Enabled), {}, [](const RelayPayload& p) {
    Json doc = Json::object();
    doc["enabled"] = p.Enabled;
    doc["from"] = p.From;
    return doc;
  });
}

// Three requests are possible: close, open for good, and open for a number of seconds. Only the
// last one needs seconds.
void SSHDoor(Commander& c, std::string_view what, W& w, R& r) {
  SSHDoorRequest req;
  Fields f;
  f.OptionalBool("open", &req.Open).Int("seconds", &req.Seconds).Bool("always", &req.Always);
  if (auto st = DecodeBody(r, f, false); !st) return WriteBad(w, what, st.error());
  if (!req.Open) return WriteBad(w, what, BothFlagsText("open"));
  // Applies only to a timed opening: {"open":true,"seconds":86401} is refused, while 86400 passes.
  // With always set or open false, the number is not checked and still goes to the Commander, so
  // SetSSHDoor must not rely on its range there.
  if (*req.Open && !req.Always && (req.Seconds < 1 || req.Seconds > kSSHDoorMaxSeconds)) {
    return WriteBad(w, what,
                    base::Errorf("{} is 1 to {} when opening a timed window",
                                 base::Quote("seconds"), kSSHDoorMaxSeconds));
  }
  WriteResult(w, what, c.SetSSHDoor(r.ctx, *req.Open, req.Seconds, req.Always), {}, SSHDoorJSON);
}

// Both an empty body and a missing network are accepted. The Commander then sees the record's
// default name and has to settle which network is meant.
void Leave(Commander& c, std::string_view what, W& w, R& r) {
  LeaveRequest req;
  Fields f;
  f.Text("network", &req.Network);
  if (auto st = DecodeBody(r, f, true); !st) return WriteBad(w, what, st.error());
  WriteCommandResult(w, what, c.Leave(r.ctx, req), {});
}

// Unlike Leave, this needs a named network: an empty body fails in DecodeBody, and {} fails the
// check below.
void Activate(Commander& c, std::string_view what, W& w, R& r) {
  ActivateRequest req;
  Fields f;
  f.Text("network", &req.Network);
  if (auto st = DecodeBody(r, f, false); !st) return WriteBad(w, what, st.error());
  if (req.Network.empty()) return WriteBad(w, what, base::Errorf("a network is required"));
  WriteCommandResult(w, what, c.Activate(r.ctx, req), {});
}

// The body may be empty; rebind is the one key it may hold.
void SyncNow(Commander& c, std::string_view what, W& w, R& r) {
  SyncNowRequest req;
  Fields f;
  f.Bool("rebind", &req.Rebind);
  if (auto st = DecodeBody(r, f, true); !st) return WriteBad(w, what, st.error());
  // Changed is not a key of the body: sending "changed" is refused as an unknown field. It is set
  // here so that a sync asked for over the API always reports false to the Commander.
  req.Changed = false;
  WriteCommandResult(w, what, c.SyncNow(r.ctx, req), {});
}

// Hands the Commander the document's own text, checked to be one JSON object of at most 32768
// bytes. A longer one answers 413 through WriteBad.
void StatusDocument(Commander& c, std::string_view what, W& w, R& r) {
  auto doc = ReadStatusDoc(r);
  if (!doc) return WriteBad(w, what, doc.error());
  // An ack with ok false is still a success of the call, so it answers 200 with its reason; only
  // an error result takes a status from CommandStatus.
  WriteResult(w, what, c.StatusDoc(r.ctx, *doc), {}, [](const StatusAck& a) {
    Json v = Json::object();
    v["ok"] = a.OK;
    PutText(v, "reason", a.Reason);
    return v;
  });
}

// Reads no body, so there is nothing to decode and nothing to redact.
void FleetStatus(Commander& c, std::string_view what, W& w, R& r) {
  WriteResult(w, what, c.FleetStatus(r.ctx), {}, [](const FleetStatusPayload& p) {
    Json v = Json::object();
    v["ok"] = p.OK;
    PutText(v, "reason", p.Reason);
    PutText(v, "network_id", p.NetworkID);
    // Without a fleet the key is left out, which a client can tell from the null written below for
    // a text that does not parse.
    if (p.Fleet) {
      // The false turns off exceptions: a bad text yields a discarded value, which becomes null
      // here. The rest of the answer still goes out instead of the request failing.
      Json fleet = Json::parse(p.Fleet->text, nullptr, false);
      v["fleet"] = fleet.is_discarded() ? Json() : std::move(fleet);
    }
    return v;
  });
}

// A refusal by the accounts side is answered in the same shape as a result, with ok and reason, so
// a client reads both alike. Other errors fall through to the common error answer.
void AccountOf(Commander& c, std::string_view what, W& w, R& r) {
  auto res = c.AccountOf(r.ctx);
  if (!res) {
    if (const auto* refusal = base::As<accounts::AccountOfRefusal>(res.error())) {
      Json v = Json::object();
      v["ok"] = false;
      v["reason"] = refusal->reason;
      // Uses the status that the refusal carries, not CommandStatus, and returns so that
      // WriteResult does not answer a second time.
      return WriteJSON(w, refusal->status, v);
    }
  }
  WriteResult(w, what, res, {}, [](const AccountOfPayload& p) {
    Json v = Json::object();
    v["ok"] = p.OK;
    PutText(v, "reason", p.Reason);
    PutText(v, "network_id", p.NetworkID);
    PutText(v, "statement", p.Statement);
    PutText(v, "kid", p.KID);
    // An expiry of 0 means there is none to report, so the key is left out.
    if (p.ExpiresAt != 0) v["expires_at"] = p.ExpiresAt;
    return v;
  });
}

void Explain(Commander& c, std::string_view what, W& w, R& r) {
  // Copied into a string of its own, because TrimSpace gives a view and the name is used after
  // this statement.
  const std::string name(base::TrimSpace(QueryValue(r.url.raw_query, "name")));
  // A name that is missing, empty or only spaces gets the same 400, before the Commander is asked.
  if (name.empty()) {
    return WriteBad(w, what,
                    base::Errorf("name is required: it is the station's name, or a device id"));
  }
  WriteResult(w, what, c.ExplainStation(r.ctx, name), {}, ExplainJSON);
}

}  // namespace

// The text beside each handler opens its error answers, as in "revoke: a device_id is required",
// so it should read well before a colon. Every route goes through Command and so answers 503
// without a Commander. The three GET routes take no body.
void RegisterCommands(Routes& routes, const ApiPtr& api) {
  routes.Handle("POST", "/enroll", Command(api, "enroll", Enroll));
  routes.Handle("POST", "/revoke", Command(api, "revoke", Revoke));
  routes.Handle("POST", "/rename", Command(api, "rename", Rename));
  routes.Handle("POST", "/invite", Command(api, "mint an invite", Invite));
  routes.Handle("POST", "/follow-account", Command(api, "follow the account", FollowAccount));
  routes.Handle("POST", "/rotate-authority", Command(api, "rotate the authority", Rotate));
  routes.Handle("POST", "/network-purpose",
                Command(api, "set the network's purpose", NetworkPurpose));
  routes.Handle("POST", "/lan-lane", Command(api, "set the LAN lane", LANLane));
  routes.Handle("POST", "/relay", Command(api, "set the relay", Relay));
  routes.Handle("POST", "/ssh-door", Command(api, "set the ssh door", SSHDoor));
  routes.Handle("POST", "/leave", Command(api, "leave the network", Leave));
  routes.Handle("POST", "/activate", Command(api, "activate a network", Activate));
  routes.Handle("POST", "/sync-now", Command(api, "sync now", SyncNow));
  routes.Handle("POST", "/status-doc", Command(api, "mirror the status rows", StatusDocument));
  routes.Handle("GET", "/fleet-status", Command(api, "read the fleet's status", FleetStatus));
  routes.Handle("GET", "/account-of", Command(api, "read this machine's account", AccountOf));
  routes.Handle("GET", "/explain/station", Command(api, "explain a station", Explain));
}

}  // namespace control::internal
