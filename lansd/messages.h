// The multicast-DNS messages of the device service: the one query a browse
// multicasts, whether a received query asks for this device, the answer that
// announces it, and the sightings read out of a received answer.
//
// Nothing here does input or output; the sockets, the answer gate and the
// sightings cache are advertise.h's and browse.h's. The wire format (RFC 1035
// with name compression) is written and read with ldns, kept inside
// messages.cc. All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/ip.h"

namespace lansd {

// What a device announces: its id and the UDP port of its WireGuard socket.
struct Instance {
  std::string DeviceID;  // never empty
  int Port = 0;          // 1 to 65535
};

// One device heard on the local network.
struct Found {
  std::string DeviceID;
  base::AddrPort AddrPort;  // IPv4 and the announced port
};

// A sighting with how long it stays good.
struct Answer {
  Found found;
  base::Duration ttl{};
};

// The names of one device: "<id>._coravel._udp.local." and "<id>.local.".
struct Names {
  std::string instance;
  std::string host;
};

// Fails with "announce a device with no id", or "announce <id>: <why>" when a
// name cannot be made (a label over 63 bytes, a name over 255).
base::Result<Names> namesFor(std::string_view device_id);

// The PTR question for the service, every header field 0 but QDCOUNT.
base::Result<std::vector<uint8_t>> buildQuery();

// The PTR, SRV and TXT records of the instance, and an A record of address
// when it is an IPv4 address that is neither loopback nor unspecified
// (address is where the querier reaches this device; none writes no A).
base::Result<std::vector<uint8_t>> buildAnswer(const Instance& instance,
                                               const std::optional<base::IPAddr>& address);

// Whether msg is a query this device must answer: a PTR or ANY question for
// the service, or a TXT, SRV or ANY question for the instance's name (any
// case, unicast-response bit or not). What cannot be read asks for nothing.
bool asksFor(std::span<const uint8_t> msg, const Instance& instance);

// The sightings a received response announces, sorted by device id; a query
// gives none. source is the sender's address (invalid when unknown): the
// sighting's address unless the A record for the SRV target is believable.
// A malformed A, TXT or SRV record anywhere fails the whole message.
base::Result<std::vector<Answer>> parseAnswers(std::span<const uint8_t> msg,
                                               const base::IPAddr& source);

// Whether an announced address may be taken as announced: always from a
// loopback sender, else only a global unicast address (private ranges
// included; link-local, multicast, loopback and unspecified not).
bool believable(const base::IPAddr& address, const base::IPAddr& source);

}  // namespace lansd
