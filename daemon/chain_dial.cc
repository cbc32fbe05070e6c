// The chain dial's route lookup, its client on members and its door on the
// authority.
#include "daemon/chain_dial.h"

#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "daemon/daemon.h"
#include "engine/engine.h"
#include "http/answer_reader.h"
#include "lanlane/lane.h"
#include "netio/copy.h"
#include "netstack/conn.h"
#include "netstack/interface.h"

namespace dovand {
namespace {

using Json = nlohmann::ordered_json;

// Carries a dial from one member to another device's ssh port by way of the network's authority,
// and holds the code for both ends. On the member, the daemon copies its membership under the
// lock, turns it into a route, dials the authority's front door over the overlay and exchanges one
// HTTP request for a raw byte stream. On the authority, the door checks the request, dials the
// target through its hooks, takes the connection over from the HTTP server and relays. Refusals
// travel back as short plain text, which the member quotes in its own error.
void Answer(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// The all-whitespace case returns early because there is no first character to cut from. For "  no
// route\n", b is 2 and e is 9, so the 8 characters "no route" remain.
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The text ends in "and " so that the caller's reason completes the sentence.
std::string NotAPeer(std::string_view host) {
  return fmt::format(
      "{} is on this network but not a peer of this member (members hold a tunnel to the "
      "authority only), and ",
      host);
}

}  // namespace

std::string AuthorityName(const documents::Device& authority) {
  return authority.name.empty() ? authority.device_id : authority.name;
}

base::Result<ChainRoute> chainRouteFor(const membership::Snapshot& snap, std::string_view self_id,
                                       std::string_view host) {
  const std::string& authority_id = snap.network.authority_device;
  // The authority gets the sentinel too, since it has no other device to chain through.
  if (authority_id.empty() || self_id.empty() || self_id == authority_id)
    return base::Fail(ErrNotOnTheRoster);
  const documents::Device* authority = nullptr;
  const documents::Device* target = nullptr;
  for (const auto& d : snap.devices) {
    // The authority is matched first, so its own address never becomes a target and a dial to it
    // ends in ErrNotOnTheRoster. Its revoked flag is left for the check below, which can then give
    // a clearer reason.
    if (d.device_id == authority_id) {
      authority = &d;
    } else if (d.device_id != self_id && !d.revoked && d.overlay_ip == host) {
      target = &d;
    }
  }
  // The target is judged before the authority: an unknown address gives the sentinel, while a
  // known target behind an unusable authority gives an error that explains why.
  if (!target) return base::Fail(ErrNotOnTheRoster);
  if (!authority || authority->revoked)
    return base::Failf("{}the membership names no authority to chain through", NotAPeer(host));
  const std::string name = AuthorityName(*authority);
  if (authority->front_door_port <= 0)
    return base::Failf("{}the authority {} publishes no front door to chain through",
                       NotAPeer(host), name);
  auto ip = base::IPAddr::Parse(authority->overlay_ip);
  if (!ip)
    return base::Fail(base::Wrapf(ip.error(),
                                  "the authority {} publishes overlay_ip {}, which is not an "
                                  "address: {}",
                                  name, base::Quote(authority->overlay_ip), ip.error()));
  // The route holds copies of both documents, so it stays valid after snap is gone; the pointers
  // above do not.
  return ChainRoute{
      *authority, base::AddrPort(*ip, static_cast<uint16_t>(authority->front_door_port)), *target};
}

std::string chainAuthorityLabel(std::string_view self_id, const membership::Snapshot& snap) {
  const std::string& authority_id = snap.network.authority_device;
  if (authority_id.empty() || self_id == authority_id) return "";
  for (const auto& d : snap.devices) {
    if (d.device_id != authority_id) continue;
    // These are two of the conditions on which chainRouteFor refuses, so a revoked or doorless
    // authority is not shown as a way through.
    if (d.revoked || d.front_door_port <= 0) return "";
    return fmt::format("{} ({})", AuthorityName(d), d.overlay_ip);
  }
  return "";
}

// One call serves either the buffer or the inner connection, never both, so a short count is
// normal. With 5 bytes buffered and len 3, the calls give 3, then 2, and the third reaches the
// inner connection.
base::Result<size_t> ChainConn::Read(void* buf, size_t len) {
  {
    std::lock_guard lock(mu_);
    if (!buffered_.empty()) {
      const size_t n = std::min(len, buffered_.size());
      std::memcpy(buf, buffered_.data(), n);
      buffered_.erase(0, n);
      return n;
    }
  }
  // The lock is released by now, so a read that blocks here does not hold mu_.
  return WrappedConn::Read(buf, len);
}

base::Result<std::shared_ptr<netio::Conn>> ChainOver(std::shared_ptr<netio::Conn> conn,
                                                     const ChainRoute& route, std::string_view host,
                                                     int port, base::Duration budget) {
  const std::string name = AuthorityName(route.authority);
  auto fail = [&conn](base::Error e) -> base::Result<std::shared_ptr<netio::Conn>> {
    (void)conn->Close();
    return base::Fail(std::move(e));
  };
  // The deadline is one absolute time for the whole exchange, so a slow write leaves less time for
  // the answer.
  if (auto st = conn->SetDeadline(std::chrono::steady_clock::now() + budget); !st)
    return fail(st.error());
  Json body = Json::object();
  body["host"] = host;
  body["port"] = port;
  const std::string door = route.door.String();
  const std::string req =
      http::RawRequest("POST", fmt::format("http://{}{}", door, kChainDialPath), door,
                       {{"Content-Type", "application/json"}}, body.dump());
  if (auto w = conn->Write(req); !w)
    return fail(base::Wrapf(w.error(), "knock on the authority {}: {}", name, w.error()));
  http::AnswerReader reader(conn.get());
  auto head = reader.ReadHead();
  if (!head)
    return fail(base::Wrapf(head.error(), "the authority {} did not answer the knock: {}", name,
                            head.error()));
  if (head->status != http::kStatusOK) {
    // If the refusal text cannot be read, the error still names the authority and the target, with
    // an empty reason.
    auto text = reader.ReadBody(kChainRefusalMax);
    return fail(base::Errorf("the authority {} would not chain to {}:{}: {}", name, host, port,
                             Trim(text ? *text : std::string())));
  }
  // Without this reset the chained session would still be under the exchange's deadline and break
  // when it passed.
  if (auto st = conn->SetDeadline(netio::kNoDeadline); !st) return fail(st.error());
  // The reader may have taken bytes past the answer head. They already belong to the target's
  // stream, such as the start of an ssh banner, and would be lost if the bare connection were
  // returned.
  return std::shared_ptr<netio::Conn>(std::make_shared<ChainConn>(conn, reader.TakeBuffered()));
}

base::Result<std::shared_ptr<netio::Conn>> Daemon::chainDial(
    const base::Context& ctx, const std::shared_ptr<engine::Engine>& eng, const std::string& host,
    int port) {
  membership::Snapshot snap;
  std::string self_id;
  std::shared_ptr<lanlane::Lane> lane;
  {
    // Everything needed is copied here so that mu_ is not held during the network work below.
    std::lock_guard lock(mu_);
    snap = keeper_snapshot_;
    self_id = device_id_;
    lane = lane_;
  }
  auto route = chainRouteFor(snap, self_id, host);
  if (!route) {
    if (base::Is(route.error(), ErrNotOnTheRoster))
      return base::Failf("{} is not a peer on this network", host);
    return base::Fail(route.error());
  }
  const std::string name = AuthorityName(route->authority);
  const std::string door = route->door.String();
  // This limit covers the overlay dial alone. ChainOver gets no context and runs under its own
  // budget.
  auto [dial_ctx, cancel] = base::WithTimeout(ctx, kDialTimeout);
  auto dialled = eng->Net()->Dial(dial_ctx, route->door);
  cancel();
  if (!dialled) {
    logf(fmt::format("chain-dial {}:{} through {} at {}: {} ({})", host, port, name, door,
                     dialled.error(), peerDiagnosis(eng, route->authority.overlay_ip)));
    return base::Fail(base::Wrapf(dialled.error(), "chain to {} through the authority {} at {}: {}",
                                  host, name, door, dialled.error()));
  }
  auto chained = ChainOver(std::shared_ptr<netio::Conn>(*dialled), *route, host, port);
  if (!chained) return chained;
  // The bytes are counted under the authority's id, not the target's, because the authority's
  // tunnel carries them.
  if (lane) return lane->Count(route->authority.device_id, *chained);
  return chained;
}

http::Handler ChainDialDoor(ChainDialDoorHooks hooks) {
  return [hooks = std::move(hooks)](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") return Answer(w, 405, "the chain-dial door takes POST");
    // The role is asked for on each request, so a role change takes effect without building a new
    // handler.
    if (hooks.role() != "authority")
      return Answer(w, 403,
                    "only the network's authority chains dials — this device is a member and "
                    "holds a tunnel to the authority alone");
    // One byte past the cap tells an oversized body from a full one.
    std::string raw;
    char buf[1024];
    bool read_ok = true;
    // A body of exactly 4096 bytes passes: the loop reads once more and finds the end. One byte
    // more makes raw exceed the cap, which ends the loop and fails the check below.
    while (raw.size() <= kChainDialBodyMax) {
      auto n = r.body->Read(buf, sizeof buf);
      if (!n) {
        read_ok = false;
        break;
      }
      if (*n == 0) break;
      raw.append(buf, *n);
    }
    // Parsing does not throw here; bad JSON gives a discarded value, which is not an object and so
    // ends as a 400.
    auto j = Json::parse(raw, nullptr, false);
    const bool well_formed = read_ok && raw.size() <= kChainDialBodyMax && j.is_object() &&
                             j.contains("host") && j["host"].is_string() && j.contains("port") &&
                             j["port"].is_number_integer();
    if (!well_formed || j["host"].get<std::string>().empty())
      return Answer(w, 400, "chain-dial needs a host and a port");
    const std::string host = j["host"].get<std::string>();
    // The port stays 64 bits wide until it is checked. Narrowed first, 4294967318 would wrap to 22
    // and pass.
    const int64_t port = j["port"].get<int64_t>();
    if (port != kChainDialPort)
      return Answer(w, 400,
                    fmt::format("chain-dial is scoped to the ssh lane: port {}, not {}",
                                kChainDialPort, port));
    // The target is dialled before the hijack, while a failure can still be answered as an
    // ordinary 502.
    auto target = hooks.dial(r.ctx, host, static_cast<int>(port));
    if (!target) return Answer(w, 502, fmt::format("dial {}:{}: {}", host, port, target.error()));
    auto taken = w.Hijack();
    if (!taken) {
      (void)(*target)->Close();
      return Answer(w, 500, "connection is not hijackable");
    }
    if (auto st = taken->conn->Write(kStreamOK); !st) {
      (void)taken->conn->Close();
      (void)(*target)->Close();
      return;
    }
    // Bytes the server had already read from the client behind the request go along, so the target
    // misses none of them.
    netio::Relay(taken->conn, std::move(taken->buffered), *target, netio::EndOfB::kHalfCloseA);
  };
}

}  // namespace dovand

namespace dovand {

http::Handler Daemon::chainDialDoor() {
  // The handler does not keep the daemon alive. Once it is gone the role reads as empty, which is
  // not "authority", so the door answers 403.
  auto weak = weak_from_this();
  ChainDialDoorHooks hooks;
  hooks.role = [weak] {
    auto d = weak.lock();
    return d ? d->role() : std::string();
  };
  hooks.dial = [weak](const base::Context& ctx, const std::string& host,
                      int port) -> base::Result<std::shared_ptr<netio::Conn>> {
    auto d = weak.lock();
    if (!d) return base::Failf("dovan is not running on this device");
    return d->dialPeer(ctx, host, port);
  };
  return ChainDialDoor(std::move(hooks));
}

}  // namespace dovand
