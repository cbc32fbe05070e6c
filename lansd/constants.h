// The fixed values of multicast DNS for this system's devices: the service
// every device announces, the group everything goes to, and the pacing of
// answers and queries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/ip.h"

namespace lansd {

// The service type of every device, and the tail of each instance name.
inline constexpr std::string_view kService = "_coravel._udp.local.";
// The TTL that every announced record carries.
inline constexpr base::Duration kRecordTTL = std::chrono::seconds(120);
// The top bit of a question's class: the asker would take a unicast answer.
inline constexpr uint16_t kUnicastResponse = 0x8000;

// The IPv4 group and port of multicast DNS: the destination of all we send.
inline constexpr std::string_view kGroupText = "224.0.0.251";
inline constexpr uint16_t kMdnsPort = 5353;
inline const base::IPAddr kGroupAddress = base::IPAddr::V4(224, 0, 0, 251);
inline const base::AddrPort kGroup{kGroupAddress, kMdnsPort};
// The IPv4 time to live of everything sent.
inline constexpr int kMulticastTTL = 255;
// Bytes read per datagram; a longer one is cut to this.
inline constexpr size_t kMaxMessage = 9000;

// At most one answer per interval, each after a pause in [min, max].
inline constexpr base::Duration kAnswerInterval = std::chrono::seconds(1);
inline constexpr base::Duration kAnswerDelayMin = std::chrono::milliseconds(20);
inline constexpr base::Duration kAnswerDelayMax = std::chrono::milliseconds(120);
// Between two queries of a browse.
inline constexpr base::Duration kQueryInterval = std::chrono::seconds(60);

}  // namespace lansd
