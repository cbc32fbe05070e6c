// The peer set: planning and applying a wanted list (SetPeers), the
// handshake gate for re-pointed peers, moving one peer (relocatePeer and
// the relay engagement), reading the peers' live state back (PeerStates)
// and the proxy maps.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "bindstack/addresses.h"
#include "engine/device.h"
#include "engine/device_text.h"
#include "engine/engine.h"
#include "engine/peer_plan.h"
#include "netstack/interface.h"
#include "netstack/udp.h"

namespace engine {
namespace {

inline const char* kClosed = "the engine is closed";
inline const char* kNoSuchPeer = "this engine holds no such peer";

// The returned pointer points into the list itself, so it is good only while that list lives;
// callers here use it under mu_. An unknown id gives null.
const PeerEntry* findEntry(const std::vector<PeerEntry>& list, std::string_view device_id) {
  for (const PeerEntry& e : list) {
    if (e.config.DeviceID == device_id) return &e;
  }
  return nullptr;
}

// A peer missing from the device's table (null) and one that never completed a handshake (zero
// time) both count as dead. The window is strict: a handshake 179 s old is alive, one exactly 180
// s old is not.
bool sessionAlive(const PeerRuntime* rt, base::WallTime now) {
  return rt != nullptr && rt->lastHandshake != base::WallTime{} &&
         now - rt->lastHandshake < kSessionWindow;
}

// Text that does not parse as an address and port counts as not a relay address.
bool isRelayAddress(const std::string& dial_at) {
  auto ap = base::AddrPort::Parse(dial_at);
  return ap && bindstack::RelayEndpointPrefix().Contains(ap->ip());
}

}  // namespace

// Works only on the two lists and sends nothing itself; SetPeers carries the plan out. Ids in next
// must be unique, which checkPeers ensures, because the index keeps one position per id.
PeerPlan planPeers(const std::vector<PeerEntry>& applied, std::vector<PeerEntry> next) {
  PeerPlan plan;
  std::string removes, updates, adds;
  std::map<std::string, size_t> index;  // device id -> position in next
  for (size_t i = 0; i < next.size(); ++i) index[next[i].config.DeviceID] = i;

  // The port is read here, while the proxy still runs, so that SetPeers can ask for the same one
  // when it starts a replacement. Peer port 0 stands for the backend proxy.
  auto retire = [&](const std::string& id, int peer_port, const std::shared_ptr<LoopbackProxy>& p) {
    if (!p) return;
    plan.retired.push_back(p);
    plan.retiredPorts[{id, peer_port}] = p->Port();
  };

  std::set<std::string> applied_ids;
  for (const PeerEntry& a : applied) {
    const std::string& id = a.config.DeviceID;
    applied_ids.insert(id);
    auto at = index.find(id);
    if (at == index.end()) {
      removes += peerRemoveBlock(a.publicKey);
      retire(id, 0, a.proxy);
      for (const auto& [port, p] : a.ingress) retire(id, port, p);
      continue;
    }
    PeerEntry& n = next[at->second];
    // An endpoint update is only sent with a non-empty address, so a peer that had a dial address
    // and now has none goes through remove and add instead. Gaining an address, or having none
    // before and after, keeps the peer.
    bool kept = a.publicKey == n.publicKey && a.overlayIP == n.overlayIP &&
                !(!a.dialAt.empty() && n.dialAt.empty());
    if (kept) {
      // The probe address depends on the device id alone, so going from candidates {A, B} to {A,
      // C} leaves dialAt the same. Comparing the candidates as well still sends an update in that
      // case, though the peer is not listed as repointed.
      bool unchanged = n.dialAt.empty() || (n.dialAt == a.dialAt && sameCandidates(a, n));
      if (!unchanged) updates += endpointUpdateBlock(n.publicKey, n.dialAt);
      if (!n.dialAt.empty() && n.dialAt != a.dialAt) {
        plan.repointed.push_back(n.publicKey);
        if (isRelayAddress(a.dialAt) && !isRelayAddress(n.dialAt)) {
          plan.leftRelay.push_back(n.publicKey);
        }
      }
    } else {
      removes += peerRemoveBlock(a.publicKey);
      adds += peerAddBlock(n);
    }

    // Proxies are judged apart from the device session: a peer replaced because its key changed
    // still hands its proxies on while its overlay address stays the same.
    bool same_ip = a.overlayIP == n.overlayIP;
    if (a.proxy) {
      if (same_ip && a.config.BackendPort == n.config.BackendPort) {
        n.proxy = a.proxy;
      } else {
        retire(id, 0, a.proxy);
      }
    }
    std::vector<int> wanted = ingressProxyPorts(n.config);
    for (const auto& [port, p] : a.ingress) {
      // The binary search relies on ingressProxyPorts returning ascending ports. With ingress
      // ports {22, 80, 443} and backend port 443 the wanted list is {80}, so an existing proxy for
      // 443 is retired.
      if (same_ip && std::binary_search(wanted.begin(), wanted.end(), port)) {
        n.ingress[port] = p;
      } else {
        retire(id, port, p);
      }
    }
  }
  for (const PeerEntry& n : next) {
    if (!applied_ids.count(n.config.DeviceID)) adds += peerAddBlock(n);
  }
  // Removes must come first because they name peers by key. If a new device id takes over the key
  // of a dropped one, the text removes that key and then adds it; the other way round the new peer
  // would be deleted.
  plan.text = removes + updates + adds;
  plan.next = std::move(next);
  return plan;
}

Engine::PeerList Engine::peerSet() {
  std::lock_guard lk(mu_);
  return peers_;
}

// Every new list is registered before anything is forgotten, and the first failure returns before
// any Forget. Peers of prev that no longer have two candidates, or are gone, are then dropped from
// the prober.
base::Status Engine::registerCandidatesLocked(const std::vector<PeerEntry>& prev,
                                              const std::vector<PeerEntry>& next) {
  std::set<std::string> probed;
  for (const PeerEntry& e : next) {
    if (e.candidates.size() < 2) continue;
    if (auto st = binds_.probe->SetCandidates(e.config.DeviceID, e.candidates); !st) return st;
    probed.insert(e.config.DeviceID);
  }
  for (const PeerEntry& e : prev) {
    if (!probed.count(e.config.DeviceID)) binds_.probe->Forget(e.config.DeviceID);
  }
  return base::Ok();
}

// Best effort: when the device state cannot be read or parsed it returns silently, and the
// caller's reconfiguration goes ahead. Live sessions are left alone.
void Engine::clearHandshakeGateLocked(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  auto state = device_->IpcGet();
  if (!state) return;
  auto table = parsePeerRuntime(*state);
  // A WireGuard state dump includes the private key, so the text is wiped as soon as it is parsed,
  // before the parse result is looked at.
  wipe(*state);
  if (!table) return;
  base::WallTime now = clock_->WallNow();
  for (const std::string& key : keys) {
    auto it = table->find(key);
    if (sessionAlive(it == table->end() ? nullptr : &it->second, now)) continue;
    auto raw = base::HexDecode(key);
    if (!raw || raw->size() != wireguard::kKeySize) continue;
    wireguard::Key k{};
    std::copy(raw->begin(), raw->end(), k.begin());
    // Expiring the session makes the next packet start a handshake at
    // once instead of waiting out the handshake rate limit.
    if (device_->ExpireSession(k)) addressedAt_[key] = clock_->Now();
  }
}

// Must run after the device text is applied, or the handshake would go to the old endpoint. Unlike
// clearHandshakeGateLocked it does not skip live sessions.
void Engine::initiateHandshakesLocked(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    auto raw = base::HexDecode(key);
    if (!raw || raw->size() != wireguard::kKeySize) continue;
    wireguard::Key k{};
    std::copy(raw->begin(), raw->end(), k.begin());
    // A session that is still live (over the relay) would carry the first
    // packets to the new endpoint without any handshake, so nothing would
    // tell whether the direct path works; a handshake there does, within
    // a round trip, and a lost one leaves the session to the relay.
    (void)device_->InitiateHandshake(k);
  }
}

// Up to and including the device's set operation, a failure returns with peers_ unchanged. Past
// that point the device already has the new peers, so proxy errors are only collected: the new
// list is stored anyway and the joined errors are returned.
base::Status Engine::SetPeers(const std::vector<Peer>& peers) {
  auto next = checkPeers(peers, deviceID_, overlayIP_);
  if (!next) return base::Fail(base::Wrapf(next.error(), "engine: set peers: {}", next.error()));
  std::lock_guard lk(mu_);
  if (closed_) return base::Failf("engine: set peers: {}", kClosed);
  const std::vector<PeerEntry>& applied = *peers_;
  // Candidates go to the prober before the device is pointed at a probe address, so the first
  // packet sent there finds them registered.
  if (auto st = registerCandidatesLocked(applied, *next); !st) {
    return base::Fail(base::Wrapf(st.error(), "engine: set peers: {}", st.error()));
  }

  PeerPlan plan = planPeers(applied, std::move(*next));
  if (!plan.text.empty()) {
    clearHandshakeGateLocked(plan.repointed);
    if (auto st = device_->IpcSet(plan.text); !st) {
      return base::Fail(base::Wrapf(st.error(), "engine: reconfigure peers: {}", st.error()));
    }
    initiateHandshakesLocked(plan.leftRelay);
  }

  std::vector<base::Error> errs;
  // Retired proxies are cut before replacements start, since a replacement asks for the loopback
  // port the old one was holding.
  if (!plan.retired.empty()) {
    if (auto st = parts_->CutProxies(plan.retired); !st) errs.push_back(st.error());
  }
  // Gives 0 when no proxy was retired for that port. If a backend port moves from 8080 to 9090 and
  // the old proxy listened on 40001, the new one is started with 40001.
  auto previous = [&](const std::string& id, int peer_port) {
    auto it = plan.retiredPorts.find({id, peer_port});
    return it == plan.retiredPorts.end() ? 0 : it->second;
  };
  for (PeerEntry& e : plan.next) {
    const std::string& id = e.config.DeviceID;
    if (!e.proxy && e.config.BackendPort != 0) {
      auto p = parts_->StartBackendProxy(e, previous(id, 0));
      if (!p) {
        errs.push_back(p.error());
      } else {
        e.proxy = *p;
      }
    }
    for (int port : ingressProxyPorts(e.config)) {
      if (e.ingress.count(port)) continue;
      auto p = parts_->StartIngressProxy(e, port, previous(id, port));
      if (!p) {
        // Success may come with an empty pointer, which is neither stored nor reported. The
        // ingress map therefore holds no null proxies, and IngressProxyMap relies on that.
        errs.push_back(p.error());
      } else if (*p) {
        e.ingress[port] = *p;
      }
    }
  }
  // A proxy that failed to start stays absent from the stored entry, so the next SetPeers tries it
  // again.
  peers_ = std::make_shared<const std::vector<PeerEntry>>(std::move(plan.next));
  if (base::Error joined = base::Join(std::move(errs))) {
    return base::Fail(base::Wrapf(joined, "engine: set peers: {}", joined));
  }
  return base::Ok();
}

// Edits a copy and publishes it only once the device has accepted the change. The stored dialAt
// becomes the new endpoint, and later plans compare against it: after a move to the relay, a
// SetPeers with a direct endpoint sees a different address and lists the peer in both repointed
// and leftRelay.
base::Status Engine::relocatePeer(std::string_view device_id, const std::string& endpoint,
                                  bool bounce_cold) {
  std::lock_guard lk(mu_);
  if (closed_) return base::Failf("{}", kClosed);
  std::vector<PeerEntry> copy = *peers_;
  auto it = std::find_if(copy.begin(), copy.end(),
                         [&](const PeerEntry& e) { return e.config.DeviceID == device_id; });
  if (it == copy.end()) return base::Failf("{}", kNoSuchPeer);
  it->config.Endpoint = endpoint;
  it->dialAt = endpoint;
  it->config.Candidates.clear();
  it->candidates.clear();

  bool cold = false;
  if (bounce_cold) {
    auto state = device_->IpcGet();
    if (!state) {
      return base::Fail(base::Wrapf(state.error(), "move the peer to {}: read device state: {}",
                                    endpoint, state.error()));
    }
    auto table = parsePeerRuntime(*state);
    wipe(*state);
    if (!table)
      return base::Fail(
          base::Wrapf(table.error(), "move the peer to {}: {}", endpoint, table.error()));
    auto rt = table->find(it->publicKey);
    cold = !sessionAlive(rt == table->end() ? nullptr : &rt->second, clock_->WallNow());
  }
  // Removing and adding a cold peer discards its old handshake state, so it can start afresh at
  // the new endpoint. A live peer gets only an endpoint update, because removal would throw its
  // session away.
  std::string text = cold ? peerRemoveBlock(it->publicKey) + peerAddBlock(*it)
                          : endpointUpdateBlock(it->publicKey, endpoint);
  if (auto st = device_->IpcSet(text); !st) {
    return base::Fail(base::Wrapf(st.error(), "move the peer to {}: {}", endpoint, st.error()));
  }
  peers_ = std::make_shared<const std::vector<PeerEntry>>(std::move(copy));
  // Forgotten only after the device has left the probe address; a failed move leaves the
  // candidates registered.
  binds_.probe->Forget(device_id);
  return base::Ok();
}

base::Status Engine::EngageRelay(std::string_view device_id) {
  const std::string id = base::Quote(device_id);
  {
    // This early check keeps Engage from running for an unknown peer or a closed engine. The lock
    // is released afterwards because relocatePeer and Poke take mu_ themselves, and they check
    // again.
    std::lock_guard lk(mu_);
    const char* why = closed_ ? kClosed : findEntry(*peers_, device_id) ? nullptr : kNoSuchPeer;
    if (why) return base::Failf("engine: engage the relay for {}: {}", id, why);
  }
  if (auto st = binds_.relay->Engage(device_id); !st) return st;
  if (auto st = relocatePeer(device_id, bindstack::RelayEndpointFor(device_id).String(), true);
      !st) {
    return base::Fail(
        base::Wrapf(st.error(), "engine: engage the relay for {}: {}", id, st.error()));
  }
  // The move alone sends no traffic for a cold peer; the poke gives the device a packet that makes
  // it handshake over the relay.
  if (auto st = Poke(device_id); !st) {
    return base::Fail(
        base::Wrapf(st.error(), "engine: engage the relay for {}: {}", id, st.error()));
  }
  return base::Ok();
}

// Neither the device nor the peer list is touched here: the entry keeps the relay as its dial
// address until SetPeers or relocatePeer changes it.
base::Status Engine::DisengageRelay(std::string_view device_id) {
  binds_.relay->Disengage(device_id);
  return base::Ok();
}

bool Engine::RelayEngaged(std::string_view device_id) { return binds_.relay->Engaged(device_id); }

base::Result<base::AddrPort> Engine::pokeTarget(std::string_view device_id) {
  std::lock_guard lk(mu_);
  if (closed_) return base::Failf("{}", kClosed);
  const PeerEntry* e = findEntry(*peers_, device_id);
  if (!e) return base::Failf("{}", kNoSuchPeer);
  return base::AddrPort(e->overlayIP, kPokePort);
}

// The datagram enters through the overlay interface, so the device has to encrypt it for the peer.
// Success means only that the write was accepted, not that the peer answered. mu_ is held just for
// the address lookup, not while sending.
base::Status Engine::Poke(std::string_view device_id) {
  const std::string id = base::Quote(device_id);
  auto target = pokeTarget(device_id);
  if (!target)
    return base::Fail(base::Wrapf(target.error(), "engine: poke {}: {}", id, target.error()));
  auto udp = net_->DialUDP(*target);
  if (!udp) {
    return base::Fail(base::Wrapf(udp.error(), "engine: poke {}: open a datagram to {}: {}", id,
                                  target->String(), udp.error()));
  }
  const uint8_t zero = 0;
  auto wrote = (*udp)->Write(&zero, 1);
  (void)(*udp)->Close();
  if (!wrote) {
    return base::Fail(base::Wrapf(wrote.error(), "engine: poke {}: write to {}: {}", id,
                                  target->String(), wrote.error()));
  }
  return base::Ok();
}

// The peer list and the device state are read one after the other without a common lock. A listed
// peer the device does not know is still reported, with an empty endpoint and a zero handshake
// time.
base::Result<std::vector<PeerState>> Engine::PeerStates() {
  PeerList list = peerSet();
  auto state = device_->IpcGet();
  if (!state)
    return base::Fail(base::Wrapf(state.error(), "engine: read device state: {}", state.error()));
  auto table = parsePeerRuntime(*state);
  wipe(*state);
  if (!table) return base::Fail(base::Wrapf(table.error(), "engine: {}", table.error()));
  std::vector<PeerState> out;
  out.reserve(list->size());
  for (const PeerEntry& e : *list) {
    PeerState s;
    s.DeviceID = e.config.DeviceID;
    s.OverlayIP = e.config.OverlayIP;
    if (auto it = table->find(e.publicKey); it != table->end()) {
      s.Endpoint = it->second.endpoint;
      s.LastHandshake = it->second.lastHandshake;
    }
    // The probe address is synthetic and means nothing to a reader, so the candidates it stands
    // for are reported instead.
    if (bindstack::IsProbeEndpoint(s.Endpoint)) {
      s.Endpoint.clear();
      s.Candidates = e.candidates;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::map<std::string, int> Engine::ProxyMap() {
  std::map<std::string, int> out;
  for (const PeerEntry& e : *peerSet()) {
    if (e.proxy) out[e.config.DeviceID] = e.proxy->Port();
  }
  return out;
}

// A peer without ingress proxies has no key at all, rather than an empty inner map.
std::map<std::string, std::map<int, int>> Engine::IngressProxyMap() {
  std::map<std::string, std::map<int, int>> out;
  for (const PeerEntry& e : *peerSet()) {
    for (const auto& [port, p] : e.ingress) out[e.config.DeviceID][port] = p->Port();
  }
  return out;
}

}  // namespace engine
