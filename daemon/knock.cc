// The knock door, its two legs and the knock a member sends through the
// authority on the syncer's behalf.
#include "daemon/knock.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/daemon.h"
#include "engine/doors/stamp.h"
#include "engine/engine.h"
#include "netstack/conn.h"
#include "netstack/interface.h"

namespace dovand {
namespace {

using Json = nlohmann::ordered_json;

// Headers are set before WriteHeader, since they go out with the status. The text can carry an
// error message, so it is marked as plain and not to be sniffed as anything else.
void Answer(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// The pointer leads into snap.devices, so it is valid only while the caller keeps that snapshot
// unchanged. An empty id finds nothing, which covers a snapshot that names no authority.
const documents::Device* FindDevice(const membership::Snapshot& snap, std::string_view id) {
  if (id.empty()) return nullptr;
  for (const auto& d : snap.devices)
    if (d.device_id == id) return &d;
  return nullptr;
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// Sends either leg of a knock: a member gives the target to the authority, and the authority gives
// the requester to the target. An empty name is left out of the body. Only 204 counts as success;
// any other status becomes an error with the door's own words.
base::Status postKnock(const base::Context& ctx, const http::DialFunc& dial,
                       const base::AddrPort& door, std::string_view target, std::string_view from) {
  Json body = Json::object();
  if (!target.empty()) body["target"] = target;
  if (!from.empty()) body["from"] = from;
  http::TransportConfig tc;
  tc.dial = dial;
  // The client serves a single request, so a kept connection would only linger with nobody to
  // reuse it.
  tc.disable_keep_alives = true;
  http::Client client(http::Transport::New(std::move(tc)), kKnockTimeout);
  auto req =
      http::NewRequest("POST", fmt::format("http://{}{}", door.String(), kKnockPath), body.dump());
  if (!req) return base::Fail(req.error());
  req->header.Set("Content-Type", "application/json");
  auto resp = client.Do(ctx, *req);
  if (!resp) return base::Fail(resp.error());
  const int status = resp->status_code;
  if (status == http::kStatusNoContent) {
    (void)resp->body->Close();
    return base::Ok();
  }
  std::string text;
  char buf[kKnockAnswerMax];
  // The far side chooses the length of its answer, so at most kKnockAnswerMax bytes are kept, each
  // read asking only for the room left. A read error just ends the text, as the status already
  // makes this a failure.
  while (text.size() < kKnockAnswerMax) {
    auto n = resp->body->Read(buf, kKnockAnswerMax - text.size());
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  (void)resp->body->Close();
  return base::Failf("{}: {}", status, Trim(text));
}

// One handler serves both roles. The authority checks the target and forwards the knock with the
// caller's id; a member accepts it from the authority and starts the demand hook. The checks run
// from caller to body to role, so a stranger's body is not even read.
http::Handler KnockDoor(KnockDoorHooks hooks) {
  return [hooks = std::move(hooks)](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") return Answer(w, 405, "the knock door takes POST");
    // The requester is taken from the connection's source address, not from the body, so a peer
    // cannot knock in another's name.
    const std::string caller = hooks.caller(r.remote_addr);
    if (caller.empty()) return Answer(w, 403, "a knock must come from a peer of this device");
    // One byte past the cap tells an oversized body from a full one.
    std::string raw;
    char buf[512];
    // The loop stops once the cap is passed, so memory use stays within the cap plus one 512-byte
    // buffer.
    while (raw.size() <= kKnockBodyMax) {
      auto n = r.body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      raw.append(buf, *n);
    }
    // Parsing without exceptions yields a discarded value for bad or empty input, which then fails
    // the object check and is answered with 400. The string checks must come before the value
    // calls below, which throw on a wrong type.
    auto j = Json::parse(raw, nullptr, false);
    const bool well_formed = raw.size() <= kKnockBodyMax && j.is_object() &&
                             (!j.contains("target") || j["target"].is_string()) &&
                             (!j.contains("from") || j["from"].is_string());
    if (!well_formed) return Answer(w, 400, "a knock names a target or a requester");
    const std::string target = j.value("target", "");
    const std::string from = j.value("from", "");

    // Taken once per request, so the role, own id and snapshot used below belong to the same
    // moment.
    KnockFacts f = hooks.facts();
    if (f.role == "authority") {
      // A knock on the authority itself or back on the caller would have nobody else to reach.
      if (target.empty() || target == f.self_id || target == caller)
        return Answer(w, 400, "a knock names another member as its target");
      auto addr = hooks.addr_of(target);
      if (!addr) return Answer(w, 404, "the target is not a peer of the authority");
      const documents::Device* doc = FindDevice(f.snapshot, target);
      if (!doc || doc->front_door_port <= 0)
        return Answer(w, 404, "the target publishes no front door to knock on");
      base::AddrPort door(*addr, static_cast<uint16_t>(doc->front_door_port));
      // The second leg carries no target, only the caller as from. The authority waits for the
      // member's answer, so the first sender's 204 means the target accepted the knock; a failure
      // comes back as 502.
      if (auto st = hooks.post(r.ctx, door, "", caller); !st)
        return Answer(w, 502, fmt::format("forwarding the knock: {}", st.error()));
      w.WriteHeader(http::kStatusNoContent);
      return;
    }
    // The authority's id comes from the snapshot and the caller's from its address. A knock with
    // no requester, or naming this device itself, falls through to the 403 below.
    if (caller == f.snapshot.network.authority_device && !from.empty() && from != f.self_id) {
      // The demand hook starts its own task: the answer goes out at once.
      if (f.demand) f.demand(from);
      w.WriteHeader(http::kStatusNoContent);
      return;
    }
    Answer(w, 403, "a member takes knocks from the authority alone");
  };
}

namespace {

// The network and address the HTTP client asks for are ignored, so the URL's host cannot steer the
// connection elsewhere. The engine is held weakly and looked up at each dial, so a dialer that
// outlives it fails with an error.
http::DialFunc OverlayDialer(std::weak_ptr<engine::Engine> weak, base::AddrPort door) {
  // Every connection goes to the door, over the overlay's own stack.
  return [weak, door](const base::Context& ctx, std::string_view,
                      std::string_view) -> base::Result<std::shared_ptr<netio::Conn>> {
    auto e = weak.lock();
    if (!e) return base::Failf("the overlay is not up");
    auto c = e->Net()->Dial(ctx, door);
    if (!c) return base::Fail(c.error());
    return std::shared_ptr<netio::Conn>(*c);
  };
}

}  // namespace

// Sends the first leg from a member. Success means the authority answered 204, and every other
// outcome is returned to the caller as an error.
base::Status Daemon::knockThroughAuthority(const base::Context& ctx, std::string_view target) {
  membership::Snapshot snap;
  std::string self_id;
  std::shared_ptr<engine::Engine> eng;
  {
    // Everything needed is copied under the lock, because the network call below can take up to
    // kKnockTimeout and must not hold the daemon up.
    std::lock_guard lock(mu_);
    snap = keeper_snapshot_;
    self_id = device_id_;
    eng = eng_;
  }
  if (!eng) return base::Failf("no engine to knock through");
  const documents::Device* auth = FindDevice(snap, snap.network.authority_device);
  // A revoked authority, one without a front door, or this station itself ends in the error at the
  // bottom instead of a dial.
  if (auth && !auth->revoked && auth->front_door_port > 0 && auth->device_id != self_id) {
    auto ip = base::IPAddr::Parse(auth->overlay_ip);
    if (!ip)
      return base::Fail(base::Wrapf(ip.error(),
                                    "the authority publishes overlay_ip {}, which is not an "
                                    "address: {}",
                                    base::Quote(auth->overlay_ip), ip.error()));
    base::AddrPort door(*ip, static_cast<uint16_t>(auth->front_door_port));
    // The requester stays empty, as the authority works it out from the address this connection
    // comes from.
    return postKnock(ctx, OverlayDialer(eng, door), door, target, "");
  }
  return base::Failf("no authority front door to knock through");
}

// Binds the handler's hooks to this daemon and engine through weak pointers, so a door still being
// served does not keep either alive.
http::Handler Daemon::knockDoor(const std::shared_ptr<engine::Engine>& eng) {
  std::weak_ptr<engine::Engine> weak_eng = eng;
  auto weak = weak_from_this();
  KnockDoorHooks hooks;
  hooks.caller = [weak_eng](std::string_view remote) -> std::string {
    auto e = weak_eng.lock();
    auto addr = engine::SourceAddr(remote);
    // An unreadable address or a stopped engine gives an empty id, which the door answers with
    // 403.
    return e && addr ? e->DeviceAt(*addr) : std::string();
  };
  hooks.facts = [weak]() {
    KnockFacts f;
    if (auto d = weak.lock()) {
      // The demand hook is copied out under the lock and called later without it, so it may take
      // mu_ itself.
      std::lock_guard lock(d->mu_);
      f.role = d->role_;
      f.self_id = d->device_id_;
      f.snapshot = d->keeper_snapshot_;
      f.demand = d->demand_;
    }
    return f;
  };
  hooks.addr_of = [weak_eng](std::string_view id) -> std::optional<base::IPAddr> {
    auto e = weak_eng.lock();
    return e ? e->AddrOf(id) : std::nullopt;
  };
  hooks.post = [weak_eng](const base::Context& ctx, const base::AddrPort& door,
                          std::string_view target, std::string_view from) {
    return postKnock(ctx, OverlayDialer(weak_eng, door), door, target, from);
  };
  return KnockDoor(std::move(hooks));
}

}  // namespace dovand
