// The keeper ladder's rungs and their arming on the hosted client.
#include "daemon/keeper_ladder.h"

#include <cctype>

#include <fmt/format.h>

#include "base/text.h"
#include "daemon/daemon.h"
#include "engine/engine.h"
#include "hosted/client.h"

namespace dovand {
namespace {

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char can hold, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// The empty check follows the trimming, so a lone "/" names no keeper either. Two empty addresses
// are therefore not the same keeper.
bool SameKeeper(std::string_view a, std::string_view b) {
  a = TrimSlashes(a);
  b = TrimSlashes(b);
  if (a.empty()) return false;
  return EqualFold(a, b);
}

std::string OwnKeeperURL(int64_t keeper_port, std::string_view keeper_url,
                         std::string_view public_url) {
  if (keeper_port == 0 || !SameKeeper(keeper_url, public_url)) return "";
  return fmt::format("http://127.0.0.1:{}", keeper_port);
}

// Finds the authority's device, then looks up its keeper port in the proxy map, which goes from
// device id to remote port to local port. An empty answer means no overlay rung: this station is
// the authority, the session is not live, or no proxy port is open yet.
std::string KeeperRungFor(const std::map<std::string, std::map<int, int>>& proxies,
                          std::string_view self_id, std::string_view public_url,
                          const std::function<bool(const std::string&)>& live,
                          const membership::Snapshot& snapshot) {
  const std::string hub = snapshot.network.authority_device;
  if (hub.empty() || hub == self_id) return "";
  if (!live(hub)) return "";
  for (const auto& dev : snapshot.devices) {
    if (dev.device_id != hub || dev.keeper_port == 0 || !SameKeeper(dev.keeper_url, public_url))
      continue;
    auto peer = proxies.find(hub);
    if (peer == proxies.end()) continue;
    auto port = peer->second.find(dev.keeper_port);
    if (port != peer->second.end() && port->second > 0)
      return fmt::format("http://127.0.0.1:{}", port->second);
  }
  return "";
}

// With the 150 s limit, a handshake 149 s old can vouch and one exactly 150 s old cannot. One from
// before the last path change, or at the same instant, does not count however young it is, since
// it proves nothing about the new path.
bool HandshakeVouches(base::WallTime last, base::WallTime now, base::WallTime path_moved_at) {
  if (base::IsZeroTime(last)) return false;
  if (now - last >= kStaleSessionAfter) return false;
  return last > path_moved_at;
}

// The own rung is worked out once here, while the overlay rung is a function that looks at the
// current state each time it is called.
void Daemon::armKeeperLadder(const std::shared_ptr<hosted::HostedClient>& hc,
                             const std::shared_ptr<engine::Engine>& eng,
                             const membership::Snapshot* cached) {
  std::string self_id;
  {
    std::lock_guard lock(mu_);
    // A null cached leaves the stored snapshot as it was instead of clearing it.
    if (cached) keeper_snapshot_ = *cached;
    self_id = device_id_;
  }
  const std::string public_url = hc->PublicURL();
  std::string own = OwnKeeperURL(opts_.KeeperPort, opts_.KeeperURL, public_url);
  // The client holds the overlay function, so strong pointers in it would keep the daemon and
  // engine alive for as long as the client. Once either is gone the rung is just empty.
  std::weak_ptr<Daemon> weak_self = weak_from_this();
  std::weak_ptr<engine::Engine> weak_eng = eng;
  auto overlay = [weak_self, weak_eng, self_id, public_url]() -> std::string {
    auto d = weak_self.lock();
    auto e = weak_eng.lock();
    if (!d || !e) return "";
    membership::Snapshot snap;
    base::WallTime moved;
    {
      // Snapshot and path time are copied together under the lock, and the engine is asked only
      // after it is released.
      std::lock_guard lock(d->mu_);
      snap = d->keeper_snapshot_;
      moved = d->path_moved_at_;
    }
    const base::WallTime now = d->clock_.WallNow();
    auto live = [&](const std::string& id) {
      auto states = e->PeerStates();
      if (!states) return false;
      for (const auto& st : *states) {
        // The first state with this id decides; a peer the engine does not list is not live.
        if (st.DeviceID == id) return HandshakeVouches(st.LastHandshake, now, moved);
      }
      return false;
    };
    return KeeperRungFor(e->IngressProxyMap(), self_id, public_url, live, snap);
  };
  hc->WithKeeperRungs(std::move(own), std::move(overlay), log_);
  hc->WithOverlayDial(loopbackDialer());
}

}  // namespace dovand
