// The network-path watch: a fingerprint of the usable network path, read
// at a fixed interval; when it changes, the daemon rebinds its sockets and
// runs a fresh poll at once instead of waiting for the next scheduled one.
#pragma once

#include <string>
#include <vector>

#include "base/ip.h"
#include "platform/interfaces.h"

namespace dovand {

// The parts of one interface: name "=" each IPv4 address, or the /64 of each
// IPv6 address, of the global unicast ones (private ranges count; loopback,
// link-local and the shared 100.64.0.0/10 range do not).
std::vector<std::string> PathParts(const std::string& name, const std::vector<base::IPAddr>& addrs);

// The fingerprint of interfaces that are up and neither loopback nor
// point-to-point: their parts sorted, without repeats, joined with ",".
std::string PathFingerprint(const std::vector<platform::Interface>& ifaces);

// The system's fingerprint now; empty ("unknown") when the interfaces
// cannot be listed.
std::string PathReading();

}  // namespace dovand
