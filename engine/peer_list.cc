// The peer-list check: ids, keys, addresses, ports, candidates and the
// dial address of every wanted peer, and the peers left out because their
// synthetic addresses are taken.
#include "engine/peer_list.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "bindstack/addresses.h"
#include "engine/keys.h"
#include "logsink/sink.h"

namespace engine {
namespace {

bool isTCPPort(int p) { return p >= 0 && p <= 65535; }
bool isIngressPort(int p) { return p >= 1 && p <= 65535; }

}  // namespace

base::Result<std::string> keyHex(std::string_view base64) {
  auto raw = base::Base64Decode(base64);
  if (!raw) return base::Fail(base::Wrapf(raw.error(), "not valid base64: {}", raw.error()));
  if (raw->size() != kKeyLen)
    return base::Failf("decodes to {} bytes, want {}", raw->size(), kKeyLen);
  return base::HexEncode(*raw);
}

std::vector<int> ingressProxyPorts(const Peer& p) {
  std::set<int> ports;
  for (int port : p.IngressPorts) {
    if (isIngressPort(port) && port != 22 && port != p.BackendPort) ports.insert(port);
  }
  return {ports.begin(), ports.end()};
}

bool sameCandidates(const PeerEntry& a, const PeerEntry& b) { return a.candidates == b.candidates; }

base::Result<std::vector<PeerEntry>> checkPeers(const std::vector<Peer>& peers,
                                                std::string_view self_id,
                                                const base::IPAddr& self_ip) {
  {
    std::set<std::string_view> ids;
    for (const Peer& p : peers) {
      if (!ids.insert(p.DeviceID).second) {
        return base::Failf("peer device_id {} is used by more than one peer",
                           base::Quote(p.DeviceID));
      }
    }
  }

  std::vector<PeerEntry> out;
  out.reserve(peers.size());
  std::map<std::string, std::string> key_holder;  // hex key -> device id
  std::map<base::IPAddr, std::string> ip_holder;  // overlay address -> device id
  if (self_ip.IsValid()) ip_holder[self_ip] = std::string(self_id);
  // Probe or relay address -> the device id of the peer kept for it.
  std::map<base::IPAddr, std::string> synthetic_holder;

  for (const Peer& p : peers) {
    const std::string id = base::Quote(p.DeviceID);
    auto hex = keyHex(p.PublicKey);
    if (!hex)
      return base::Fail(base::Wrapf(hex.error(), "peer {} public_key: {}", id, hex.error()));
    if (auto [it, fresh] = key_holder.emplace(*hex, p.DeviceID); !fresh) {
      return base::Failf("peers {} and {} share one public_key", base::Quote(it->second), id);
    }

    auto ip = base::IPAddr::Parse(p.OverlayIP);
    if (!ip) {
      return base::Fail(base::Wrapf(ip.error(), "peer {} overlay_ip {}: {}", id,
                                    base::Quote(p.OverlayIP), ip.error()));
    }
    if (!ip->Is4()) {
      return base::Failf("peer {} overlay_ip {}: not an IPv4 address", id,
                         base::Quote(p.OverlayIP));
    }
    if (auto [it, fresh] = ip_holder.emplace(*ip, p.DeviceID); !fresh) {
      return base::Failf("peers {} and {} share one overlay_ip", base::Quote(it->second), id);
    }

    if (!p.Endpoint.empty()) {
      if (auto ep = base::AddrPort::Parse(p.Endpoint); !ep) {
        return base::Fail(base::Wrapf(ep.error(), "peer {} endpoint {}: {}", id,
                                      base::Quote(p.Endpoint), ep.error()));
      }
    }
    for (const std::string& c : p.Candidates) {
      if (c.empty()) continue;  // left out of the list below
      if (auto ep = base::AddrPort::Parse(c); !ep) {
        return base::Fail(
            base::Wrapf(ep.error(), "peer {} candidate {}: {}", id, base::Quote(c), ep.error()));
      }
    }
    if (!isTCPPort(p.BackendPort)) {
      return base::Failf("peer {} backend_port {} is not a TCP port", id, p.BackendPort);
    }
    for (int port : p.IngressPorts) {
      if (!isIngressPort(port))
        return base::Failf("peer {} ingress_ports: {} is not a TCP port", id, port);
    }

    std::vector<std::string> list;
    auto consider = [&](const std::string& addr) {
      if (addr.empty() || list.size() >= bindstack::kMaxProbeCandidates) return;
      if (std::find(list.begin(), list.end(), addr) != list.end()) return;
      list.push_back(addr);
    };
    consider(p.Endpoint);
    for (const std::string& c : p.Candidates) consider(c);

    // The probe prober and the relay bind route by these addresses alone:
    // a second peer on one would take the first one's candidates or relay
    // leg. The first in the list keeps it; the other is left out of this
    // list, which otherwise applies as it is.
    const base::IPAddr probe_ip = bindstack::ProbeEndpointFor(p.DeviceID).ip();
    const base::IPAddr relay_ip = bindstack::RelayEndpointFor(p.DeviceID).ip();
    const std::string* holder = nullptr;
    for (const base::IPAddr& a : {probe_ip, relay_ip}) {
      if (auto it = synthetic_holder.find(a); it != synthetic_holder.end()) holder = &it->second;
    }
    if (holder) {
      logsink::Logf(fmt::format(
          "engine: peer {} left out: its probe and relay addresses are those of peer {} "
          "(the device ids hash alike)",
          id, base::Quote(*holder)));
      continue;
    }
    synthetic_holder.emplace(probe_ip, p.DeviceID);
    synthetic_holder.emplace(relay_ip, p.DeviceID);

    PeerEntry e;
    e.config = p;
    e.publicKey = std::move(*hex);
    e.overlayIP = *ip;
    if (list.size() >= 2) {
      e.dialAt = bindstack::ProbeEndpointFor(p.DeviceID).String();
      e.candidates = std::move(list);
    } else if (list.size() == 1) {
      e.dialAt = list.front();
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace engine
