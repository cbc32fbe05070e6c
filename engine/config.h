// What the engine is given: the wanted peer record shared by every
// component that builds or reads peer lists, the engine's configuration
// (filled by the daemon core, read once by New) and the constructor options.
//
// JSON: Peer is read and written as JSON (the syncer, the node program and
// the control interface exchange peer lists); Config is only ever read
// (engine/config_json.h) and never written, so its private key cannot leak
// through a JSON dump.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/daemon_seams.h"
#include "engine/keys.h"

namespace upstream {
class Lane;
}
namespace wireguard {
class Bind;
class Tun;
struct Logger;
}  // namespace wireguard

namespace engine {

// One wanted WireGuard peer. JSON names in the comments; "omitted" fields
// are left out of the JSON when empty, zero or false.
struct Peer {
  std::string DeviceID;                 // "device_id": unique within one list
  std::string PublicKey;                // "public_key": standard base64 of 32 bytes; unique
  std::string OverlayIP;                // "overlay_ip": a literal IPv4 address
  std::string Endpoint;                 // "endpoint" (omitted): preferred "ip:port", or empty
  std::vector<std::string> Candidates;  // "candidates" (omitted): further "ip:port" to try at once
  int BackendPort = 0;                  // "backend_port": 0 = no loopback proxy for the peer
  std::vector<int> IngressPorts;        // "ingress_ports" (omitted): further ports to proxy
  bool OnDemand = false;                // "on_demand" (omitted): held only while leased
  int LANDoorPort = 0;                  // "lan_door_port" (omitted)
  std::vector<std::string> LANAddrs;    // "lan_addrs" (omitted)
  std::string Build;                    // "build" (omitted): the peer's daemon build

  bool operator==(const Peer&) const = default;
};

// The engine's configuration. JSON names in the comments (read only).
struct Config {
  std::string DeviceID;    // "device_id": "dev-" and 12 lower-case hex digits
  std::string PrivateKey;  // "private_key" (omitted): base64; empty = ask the keystore
  std::string OverlayIP;   // "overlay_ip": this device's overlay address; required
  int ListenPort = 0;      // "listen_port": 0 = any free port
  std::vector<std::string> STUNServers;  // "stun_servers" (omitted): empty = the built-in list
  std::string AnnounceEndpoint;          // "announce_endpoint" (omitted): an "ip:port" literal
  int BackendPort = 0;                   // "backend_port" (omitted): 0 = none
  std::vector<int> IngressPorts;         // "ingress_ports" (omitted)
  std::string PeerStampToken;            // never serialised; empty = no stamping
  std::vector<std::string> DeniedPeers;  // "denied_peers" (omitted): refused on every door
  std::vector<std::string> FencedPeers;  // "fenced_peers" (omitted): refused at the backend port
  std::vector<Peer> Peers;               // "peers": the initial peer set
};

class WgDevice;
class EngineParts;

// The device the engine drives, made from its packet interface, its bind
// and its logger (engine/device.h). Tests hand in a recording one.
using DeviceMaker = std::function<base::Result<std::unique_ptr<WgDevice>>(
    std::shared_ptr<wireguard::Tun>, std::shared_ptr<wireguard::Bind>, wireguard::Logger)>;

// The constructor's options record. New applies the options in order to a
// fresh record, so a later option overrides an earlier one.
struct Options {
  std::shared_ptr<Keystore> keystore;
  std::shared_ptr<LANDialer> lan;
  int64_t tcpBufferCap = 0;
  std::shared_ptr<upstream::Lane> queue;

  // Settings no daemon option reaches: the clock behind every wait and
  // "how long ago" of the engine (the 180 s handshake window, the 200 ms
  // close pause), the device maker, and the engine's replaceable parts
  // (loopback proxies, ingress doors, candidate prober, relay layer:
  // engine/proxies_and_doors.h). Tests set them; empty means the real ones.
  base::Clock* clock = nullptr;
  DeviceMaker makeDevice;
  std::shared_ptr<EngineParts> parts;
};

using Option = std::function<void(Options&)>;

Option WithKeystore(std::shared_ptr<Keystore> keystore);
Option WithLANDialer(std::shared_ptr<LANDialer> lan);
// Cap on the overlay TCP buffers in bytes; 0 keeps the stack's defaults.
Option WithTCPBufferCap(int64_t cap);
Option WithQueueLane(std::shared_ptr<upstream::Lane> lane);

// For tests and the node program.
Option withClock(base::Clock& clock);
Option withDeviceMaker(DeviceMaker make);
Option withParts(std::shared_ptr<EngineParts> parts);

}  // namespace engine
