// The daemon's LAN door, its port, its route resolver, the local-network
// facts and the lane's part of the status.
#include "daemon/lan_door.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "control/records.h"
#include "daemon/browse_holder.h"
#include "daemon/daemon.h"
#include "daemon/home_port.h"
#include "engine/engine.h"
#include "lanlane/door.h"
#include "syncer/syncer.h"

namespace dovand {
namespace {

int maskBits(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return 0;
  }
  // A non-canonical mask (ones after a zero) gives 0.
  int bits = 0;
  bool zero = false;
  for (size_t i = 0; i < n; ++i) {
    for (int b = 7; b >= 0; --b) {
      const bool one = (p[i] >> b) & 1;
      if (one && zero) return 0;
      if (one)
        ++bits;
      else
        zero = true;
    }
  }
  return bits;
}

}  // namespace

// Each address goes through its text form to become a base::IPAddr. Only a failing getifaddrs is
// an error: a name that matches no interface gives an empty list.
base::Result<std::vector<InterfaceNet>> InterfaceNets(const std::optional<std::string>& iface) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return base::Failf("read the interface addresses: {}", std::strerror(errno));
  std::vector<InterfaceNet> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs also lists interfaces that have no address; the pointer must be tested before its
    // family is read.
    if (!a->ifa_addr) continue;
    if (iface && *iface != a->ifa_name) continue;
    base::IPAddr ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      ip = base::IPAddr::Parse(text).value_or(base::IPAddr());
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      // The text comes from the 16 address bytes alone, so the scope of a link-local address is
      // not carried into the row.
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      ip = base::IPAddr::Parse(text).value_or(base::IPAddr());
    } else {
      continue;
    }
    if (!ip.IsValid()) continue;
    // The row keeps its own copy of the name, because ifa_name goes away with freeifaddrs below.
    out.push_back({a->ifa_name, ip, maskBits(a->ifa_netmask)});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<base::Prefix> PrefixesOf(const std::vector<InterfaceNet>& addrs,
                                     bool include_loopback) {
  std::vector<base::Prefix> out;
  for (const auto& a : addrs) {
    const base::IPAddr ip = a.addr.Unmap();
    if (ip.IsLinkLocalUnicast()) continue;
    if (ip.IsLoopback() && !include_loopback) continue;
    int bits = a.bits;
    // The length of a mapped address counts over 128 bits, the first 96 of which are the fixed
    // mapping part: 120 becomes 24. A length under 96 is left as it is.
    if (a.addr.Is4In6() && bits >= 96) bits -= 96;
    base::Prefix p(ip, bits);
    if (p.IsValid()) out.push_back(p);
  }
  return out;
}

std::vector<std::string> LANEndpointsFrom(const std::vector<base::IPAddr>& addrs, int port) {
  std::vector<std::string> out;
  if (port <= 0) return out;
  for (const auto& a : addrs) {
    const base::IPAddr ip = a.Unmap();
    // Only IPv4 gets past this test, which is why the plain "ip:port" form below needs no
    // brackets.
    if (!ip.Is4() || !ip.IsPrivate()) continue;
    out.push_back(fmt::format("{}:{}", ip.String(), port));
  }
  return out;
}

std::vector<base::Prefix> OwnSubnets(const std::vector<InterfaceNet>& addrs) {
  std::vector<base::Prefix> out;
  for (const auto& p : PrefixesOf(addrs, false)) out.push_back(p.Masked());
  return out;
}

std::vector<lanlane::Peer> LanePeers(const std::vector<engine::Peer>& peers,
                                     const LANSightings& heard,
                                     const std::vector<base::Prefix>& self) {
  std::vector<lanlane::Peer> out;
  for (const auto& p : peers) {
    lanlane::Peer row;
    row.DeviceID = p.DeviceID;
    row.PublicKey = p.PublicKey;
    row.OverlayIP = p.OverlayIP;
    row.DoorPort = p.LANDoorPort;
    row.Build = p.Build;
    std::optional<base::IPAddr> sighting;
    if (auto h = heard.find(p.DeviceID); h != heard.end()) {
      // Only the address of the sighting is compared, not its port. It is unmapped like the
      // published addresses so that equal ones compare equal; a sighting that does not parse
      // counts as none.
      if (auto ap = base::AddrPort::Parse(h->second)) sighting = ap->ip().Unmap();
    }
    for (const auto& text : p.LANAddrs) {
      // A zone ("fe80::1%en0") does not parse: such an address is dropped.
      auto ip = base::IPAddr::Parse(text);
      if (!ip) continue;
      const base::IPAddr a = ip->Unmap();
      if (a.IsLinkLocalUnicast()) continue;
      bool on_one = false;
      for (const auto& s : self) on_one = on_one || s.Contains(a);
      // A sighting only admits an address the peer has published; it never adds one of its own.
      if (on_one || (sighting && *sighting == a)) row.Addrs.push_back(a);
    }
    out.push_back(std::move(row));
  }
  return out;
}

int RememberedLANDoorPort(const std::filesystem::path& slot_dir) {
  return RememberedPort(slot_dir, kLANDoorPortFile);
}

base::Status RememberLANDoorPort(const std::filesystem::path& slot_dir, int port) {
  return RememberPort(slot_dir, kLANDoorPortFile, port);
}

// Three ways lead to a port, and only the first-time one sets fresh and so writes the port down.
// Pinned and fallback ports leave the remembered file as it is.
std::shared_ptr<lanlane::Door> OpenLANDoor(lanlane::Lane& lane, int64_t pinned,
                                           const std::filesystem::path& slot_dir,
                                           const std::vector<int>& candidates,
                                           lanlane::Lane::Route route, const std::string& token,
                                           const std::function<void(std::string_view)>& logf) {
  auto listen = [&](int port) { return lane.Listen(port, route, token, logf); };
  // A pinned port leaves the file unread. A remembered 0 means none, which leads to the candidates
  // below.
  const int remembered = pinned > 0 ? 0 : RememberedLANDoorPort(slot_dir);
  // Stands in until a branch listens. With no candidates it is still a failure after the loop,
  // which leads to listen(0).
  base::Result<std::shared_ptr<lanlane::Door>> door = base::Fail(base::Error("no door"));
  bool fresh = false;
  if (pinned > 0) {
    // A pinned port has no fallback: if it cannot be bound, there is no door this run.
    door = listen(static_cast<int>(pinned));
  } else if (remembered > 0) {
    door = listen(remembered);
    if (!door) {
      logf(fmt::format(
          "dovand: the home LAN door port {} could not be bound ({}); a fallback this run, home "
          "again next start",
          remembered, door.error()));
      // Port 0 lets the system choose. fresh stays false, so this run's port does not replace the
      // home port that the next start tries again.
      door = listen(0);
    }
  } else {
    fresh = true;
    for (int port : candidates) {
      door = listen(port);
      if (door) break;
    }
    if (!door) door = listen(0);
  }
  if (!door) {
    logf(fmt::format(
        "dovand: no LAN door: {}; peers on this LAN reach this station over the overlay",
        door.error()));
    return nullptr;
  }
  if (fresh) {
    // The port is asked of the door because a listen on 0 gets its number only when bound. A
    // failed write is only logged: the door stays open, and the next start goes by whatever the
    // file then holds.
    if (auto st = RememberLANDoorPort(slot_dir, (*door)->Port()); !st)
      logf(fmt::format("dovand: could not remember LAN door port {}: {}", (*door)->Port(),
                       st.error()));
  }
  return *door;
}

// ---- the daemon's side ----

std::string Daemon::laneDoorRoute(std::string_view target) const {
  // The backend is reached over loopback at its configured port. A target that is neither of the
  // two gives an empty address.
  if (target == lanlane::kTargetBackend) return fmt::format("127.0.0.1:{}", opts_.BackendPort);
  if (target == lanlane::kTargetFrontDoor) return frontDoorAddr();
  return "";
}

// Without a backend port no door is opened. The route callback holds the daemon weakly, so the
// door does not keep it alive; once the daemon is gone, each target resolves to "" like an unknown
// one.
std::shared_ptr<lanlane::Door> Daemon::openLANDoor(const std::shared_ptr<lanlane::Lane>& lane) {
  if (opts_.BackendPort == 0) return nullptr;
  auto self = weak_from_this();
  return OpenLANDoor(
      *lane, opts_.LANDoorPort, slotDataDir(), FirstListenPortCandidates(kFirstPortTries),
      [self](std::string_view target) {
        auto d = self.lock();
        return d ? d->laneDoorRoute(target) : std::string();
      },
      peer_stamp_, log_);
}

// None means no local network was chosen, and InterfaceNets then reads all interfaces.
std::optional<std::string> Daemon::localNetworkName() const {
  if (!opts_.LocalNetwork) return std::nullopt;
  return opts_.LocalNetwork->name;
}

std::vector<std::string> Daemon::lanListenEndpoints(int port) const {
  if (port <= 0) return {};
  auto nets = InterfaceNets(localNetworkName());
  if (!nets) return {};
  std::vector<base::IPAddr> addrs;
  // Loopback addresses let in by the true are dropped again by LANEndpointsFrom, which passes only
  // private IPv4, so both branches end in the same kind of endpoint.
  if (opts_.LocalNetwork) {
    for (const auto& p : PrefixesOf(*nets, true)) addrs.push_back(p.ip());
  } else {
    for (const auto& n : *nets) addrs.push_back(n.addr);
  }
  return LANEndpointsFrom(addrs, port);
}

std::vector<base::Prefix> Daemon::lanSubnets() const {
  auto nets = InterfaceNets(localNetworkName());
  if (!nets) return {};
  if (!opts_.LocalNetwork) return OwnSubnets(*nets);
  std::vector<base::Prefix> out;
  for (const auto& p : PrefixesOf(*nets, true)) out.push_back(p.Masked());
  return out;
}

std::map<std::string, std::string> Daemon::laneSightings() const {
  // Where the multicast-DNS browse heard each peer on the local network.
  return browser_ ? browser_->sightings() : std::map<std::string, std::string>{};
}

// Fills info in stages and stops at the first part that is absent: without a lane nothing is set,
// without an engine only the lane switch and the door port are. The pointers are copied under mu_
// and used after it is released, so the calls into the engine, syncer and lane run unlocked while
// the copies keep those objects alive.
void Daemon::laneFacts(control::NetInfo& info) const {
  std::shared_ptr<lanlane::Lane> lane;
  std::shared_ptr<lanlane::Door> door;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<syncer::Syncer> sync;
  {
    std::lock_guard lock(mu_);
    lane = lane_;
    door = lan_door_;
    eng = eng_;
    sync = syncer_;
  }
  if (!lane) return;
  info.LANLane = lane->Enabled() ? "on" : "off";
  if (door) info.LANDoor = fmt::format(":{}", door->Port());
  if (!eng) return;
  auto states = eng->PeerStates();
  if (!states) return;
  std::map<std::string, std::string> tiers;
  if (sync) {
    for (const auto& t : sync->PeerTiers()) tiers[t.device_id] = t.tier;
  }
  // One clock reading serves the whole loop, so all peers are judged online or not at the same
  // instant.
  const base::WallTime now = clock_.WallNow();
  for (const auto& st : *states) {
    const bool online = control::PeerOnline(st.LastHandshake, now);
    auto t = tiers.find(st.DeviceID);
    lanlane::PeerLane row =
        lane->Status(st.DeviceID, t == tiers.end() ? std::string() : t->second, online);
    // The lane's row and the status row are separate types: a field added to the lane's reaches
    // the status only when it is copied here too.
    control::PeerLane& out = info.Lanes[st.DeviceID];
    out.Lane = row.Lane;
    out.Door = row.Door;
    out.Reason = row.Reason;
    out.LANBytes = row.LANBytes;
    out.OverlayBytes = row.OverlayBytes;
    out.PeerBuild = row.PeerBuild;
    out.LANRateMbitS = row.LANRateMbitS;
    out.OverlayRateMbitS = row.OverlayRateMbitS;
    out.LANPeakMbitS = row.LANPeakMbitS;
    out.OverlayPeakMbitS = row.OverlayPeakMbitS;
    out.Finding = row.Finding;
  }
}

}  // namespace dovand
