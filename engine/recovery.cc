// Path recovery: reopening the sockets and sending every probing peer back
// to all of its candidates (Rebind), moving the home UDP port
// (MoveListenPort), doing the same for one peer (RebindPeer), starting one
// cold peer afresh (Redial), and the pokes that make the device handshake.
//
// All of it runs on the caller's thread. mu_ is held across the device's
// set and get operations and released before any poke; Poke takes it again
// only to look the peer up.
//
// The port the engine reports is read back from the device, never taken
// from what was asked for. A set operation on the port that fails leaves
// the device's sockets closed while its get text goes on naming the port it
// was told, so after a failure the port is read back only once a later set
// operation has opened the sockets again; when none could, no port is bound
// and ListenPort says 0.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/device.h"
#include "engine/device_text.h"
#include "engine/engine.h"

namespace engine {
namespace {

constexpr const char* kClosed = "the engine is closed";
constexpr const char* kNoSuchPeer = "this engine holds no such peer";

// A peer re-pointed by SetPeers less than this long ago is still waiting on
// its fresh handshake: Redial pokes it rather than bouncing it.
constexpr base::Duration kRepointGuard = base::seconds(5);

const PeerEntry* findPeer(const std::vector<PeerEntry>& list, std::string_view device_id) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const PeerEntry& e) { return e.config.DeviceID == device_id; });
  return it == list.end() ? nullptr : &*it;
}

// The port the device's sockets are bound to, from its get text.
base::Result<int> readBoundPort(WgDevice& device) {
  auto state = device.IpcGet();
  if (!state) return base::Fail(base::Wrapf(state.error(), "read device state: {}", state.error()));
  auto port = readListenPort(*state);
  wipe(*state);
  return port;
}

}  // namespace

base::Result<std::vector<std::string>> Engine::restartICELocked() {
  std::vector<std::string> ids;
  std::string text;
  for (const PeerEntry& e : *peers_) {
    if (e.candidates.size() < 2) continue;
    // The probe address undoes whatever endpoint the device learned from
    // the peer, so the prober sends to every candidate once more.
    text += endpointUpdateBlock(e.publicKey, e.dialAt);
    ids.push_back(e.config.DeviceID);
  }
  if (!text.empty()) {
    if (auto st = device_->IpcSet(text); !st) {
      return base::Fail(base::Wrapf(st.error(), "probe every candidate again: {}", st.error()));
    }
  }
  return ids;
}

base::Status Engine::pokeAll(const std::vector<std::string>& device_ids) {
  std::vector<base::Error> errs;
  for (const std::string& id : device_ids) {
    if (auto st = Poke(id); !st) errs.push_back(st.error());
  }
  if (base::Error joined = base::Join(std::move(errs))) return base::Fail(joined);
  return base::Ok();
}

base::Status Engine::Rebind() {
  std::vector<base::Error> errs;
  std::vector<std::string> probing;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Failf("engine: rebind: {}", kClosed);
    if (auto st = device_->BindUpdate(); !st) {
      // The sockets closed and the port could not be had again. Rather than
      // leave the device deaf, take any free port, as a failed port move
      // does, and say where the engine went.
      if (auto any = device_->IpcSet(portMoveBlock(0)); !any) {
        listenPort_.store(0);
        return base::Fail(
            base::Join({base::Wrapf(st.error(), "engine: rebind: {}", st.error()),
                        base::Wrapf(any.error(), "engine: any port: {}", any.error())}));
      }
      auto port = readBoundPort(*device_);
      if (port) {
        listenPort_.store(*port);
        errs.push_back(base::Wrapf(st.error(), "engine: rebind: {}; the engine moved to port {}",
                                   st.error(), *port));
      } else {
        errs.push_back(base::Wrapf(
            st.error(), "engine: rebind: {}; the engine moved to another port", st.error()));
        errs.push_back(base::Wrapf(port.error(), "engine: rebind: {}", port.error()));
      }
    }
    auto ids = restartICELocked();
    if (!ids) {
      errs.push_back(base::Wrapf(ids.error(), "engine: rebind: {}", ids.error()));
      return base::Fail(base::Join(std::move(errs)));
    }
    probing = std::move(*ids);
  }
  if (auto st = pokeAll(probing); !st)
    errs.push_back(base::Wrapf(st.error(), "engine: rebind: {}", st.error()));
  if (base::Error joined = base::Join(std::move(errs))) return base::Fail(joined);
  return base::Ok();
}

base::Status Engine::MoveListenPort(int port) {
  if (port < 1 || port > 65535)
    return base::Failf("engine: move listen port: {} is not a port", port);
  std::vector<std::string> probing;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Failf("engine: move listen port: {}", kClosed);
    const int old = listenPort_.load();
    if (port == old) return base::Ok();

    if (auto st = device_->IpcSet(portMoveBlock(port)); !st) {
      // Get a working port back: the old one, else any free one.
      std::vector<base::Error> errs{
          base::Wrapf(st.error(), "engine: move listen port to {}: {}", port, st.error())};
      bool reopened = true;
      if (auto back = device_->IpcSet(portMoveBlock(old)); !back) {
        errs.push_back(base::Wrapf(back.error(), "engine: back to {}: {}", old, back.error()));
        if (auto any = device_->IpcSet(portMoveBlock(0)); !any) {
          errs.push_back(base::Wrapf(any.error(), "engine: any port: {}", any.error()));
          reopened = false;
        }
      }
      if (!reopened) {
        listenPort_.store(0);  // every set failed: no socket is open
      } else if (auto bound = readBoundPort(*device_)) {
        listenPort_.store(*bound);
      }
      return base::Fail(base::Join(std::move(errs)));
    }

    auto bound = readBoundPort(*device_);
    if (!bound)
      return base::Fail(base::Wrapf(bound.error(), "engine: move listen port: {}", bound.error()));
    listenPort_.store(*bound);
    auto ids = restartICELocked();
    if (!ids)
      return base::Fail(base::Wrapf(ids.error(), "engine: move listen port: {}", ids.error()));
    probing = std::move(*ids);
  }
  if (auto st = pokeAll(probing); !st) {
    return base::Fail(base::Wrapf(st.error(), "engine: move listen port: {}", st.error()));
  }
  return base::Ok();
}

base::Status Engine::RebindPeer(std::string_view device_id) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Failf("engine: rebind peer: {}", kClosed);
    const PeerEntry* e = findPeer(*peers_, device_id);
    if (!e) return base::Failf("engine: rebind peer: no peer {}", base::Quote(device_id));
    if (e->candidates.size() < 2) return base::Ok();
    if (auto st = device_->IpcSet(endpointUpdateBlock(e->publicKey, e->dialAt)); !st) {
      return base::Fail(base::Wrapf(st.error(),
                                    "engine: rebind peer {}: probe every candidate again: {}",
                                    device_id, st.error()));
    }
  }
  if (auto st = Poke(device_id); !st)
    return base::Fail(base::Wrapf(st.error(), "engine: rebind peer: {}", st.error()));
  return base::Ok();
}

base::Status Engine::Redial(std::string_view device_id) {
  const std::string id = base::Quote(device_id);
  bool just_repointed = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Failf("engine: redial {}: {}", id, kClosed);
    const PeerEntry* e = findPeer(*peers_, device_id);
    if (!e)
      return base::Fail(
          base::Wrapf(base::Error(kNoSuchPeer), "engine: redial {}: {}", id, kNoSuchPeer));
    auto state = device_->IpcGet();
    if (!state) {
      return base::Fail(base::Wrapf(state.error(), "engine: redial {}: read device state: {}", id,
                                    state.error()));
    }
    auto table = parsePeerRuntime(*state);
    wipe(*state);
    if (!table)
      return base::Fail(base::Wrapf(table.error(), "engine: redial {}: {}", id, table.error()));

    // A handshake at most kSessionWindow old: the session is alive.
    if (auto rt = table->find(e->publicKey); rt != table->end()) {
      base::WallTime last = rt->second.lastHandshake;
      if (last != base::WallTime{} && clock_->WallNow() - last <= kSessionWindow) return base::Ok();
    }
    auto at = addressedAt_.find(e->publicKey);
    just_repointed = at != addressedAt_.end() && clock_->Now() - at->second < kRepointGuard;
    if (!just_repointed) {
      // A fresh state for the peer in the device: same key, address, dial
      // address and keepalive.
      if (auto st = device_->IpcSet(peerRemoveBlock(e->publicKey) + peerAddBlock(*e)); !st) {
        return base::Fail(
            base::Wrapf(st.error(), "engine: redial {}: bounce the peer: {}", id, st.error()));
      }
    }
  }
  if (just_repointed) return Poke(device_id);
  if (auto st = Poke(device_id); !st) {
    return base::Fail(base::Wrapf(st.error(), "engine: redial {}: {}", id, st.error()));
  }
  return base::Ok();
}

}  // namespace engine
