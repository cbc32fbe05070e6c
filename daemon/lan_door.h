// The daemon's LAN door and the local-network facts the LAN lane needs.
//
// The door's port stays the same across restarts: pinned by the command
// line, remembered in the slot's "lan-door-port", or picked the first time
// from random ports outside the ephemeral range (the home UDP port's
// candidates), and moved to any free port for one run when the remembered
// one is taken. The route resolver says which local address each target a
// peer asks for means. The local network gives this device's LAN listen
// endpoints (private IPv4 only), its own subnets, and the LAN addresses of
// each peer worth dialing: inside an own subnet, or exactly where the
// multicast-DNS browse heard the peer.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "engine/config.h"
#include "lanlane/lane.h"
#include "platform/interfaces.h"

namespace dovand {

inline constexpr std::string_view kLANDoorPortFile = "lan-door-port";

// An interface address with its prefix length.
struct InterfaceNet {
  std::string iface;
  base::IPAddr addr;
  int bits = 0;
};

// Every interface address of the system with its mask (getifaddrs), or
// only those of the named interface.
base::Result<std::vector<InterfaceNet>> InterfaceNets(const std::optional<std::string>& iface);

// The address prefixes (host bits kept) of the addresses: IPv4-mapped count
// as IPv4, link-local ones are skipped, loopback ones unless asked for.
std::vector<base::Prefix> PrefixesOf(const std::vector<InterfaceNet>& addrs, bool include_loopback);
// "ip:port" for each private IPv4 address (10/8, 172.16/12, 192.168/16).
std::vector<std::string> LANEndpointsFrom(const std::vector<base::IPAddr>& addrs, int port);
// This device's networks: every address but loopback and link-local, masked.
std::vector<base::Prefix> OwnSubnets(const std::vector<InterfaceNet>& addrs);

// Where the browse heard each device ("ip:port" by device id).
using LANSightings = std::map<std::string, std::string>;

// The lane's peers of the engine's: every peer gets a row; its published
// LAN addresses are kept when they parse, carry no zone, are not
// link-local, and lie in one of self or equal where the browse heard it.
std::vector<lanlane::Peer> LanePeers(const std::vector<engine::Peer>& peers,
                                     const LANSightings& heard,
                                     const std::vector<base::Prefix>& self);

// The remembered LAN door port (0 when none) and its remembering.
int RememberedLANDoorPort(const std::filesystem::path& slot_dir);
base::Status RememberLANDoorPort(const std::filesystem::path& slot_dir, int port);

// Opens the door: pinned port; else the remembered one (any free port this
// run when taken); else the first of the candidates that opens (any free
// port when none does), remembered. Null when there is no door (the error
// is logged).
std::shared_ptr<lanlane::Door> OpenLANDoor(lanlane::Lane& lane, int64_t pinned,
                                           const std::filesystem::path& slot_dir,
                                           const std::vector<int>& candidates,
                                           lanlane::Lane::Route route, const std::string& token,
                                           const std::function<void(std::string_view)>& logf);

}  // namespace dovand
