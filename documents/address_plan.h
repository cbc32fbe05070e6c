// Overlay addresses inside a network's /24.
//
// The authority holds host 1 of the range; members get the lowest free host
// from 2 to 254; hosts 0 and 255 are never used. Addresses are dotted IPv4
// text as the device documents carry them. Enrolment hands out addresses
// with these routines and settles clashes between devices that picked the
// same one at the same time (membership/enroll.h).
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"

namespace documents {

// The range a network founded by this build gets.
inline constexpr std::string_view kDefaultOverlayCIDR = "100.83.0.0/24";

inline constexpr int kAuthorityHost = 1;
inline constexpr int kFirstMemberHost = 2;
inline constexpr int kLastMemberHost = 254;

// An IPv4 /24 with its host bits cleared ("100.83.0.7/24" is 100.83.0.0/24).
// Fails with "overlay range \"...\": <parse error>" or "overlay range \"...\"
// is not an IPv4 /24, which is all this build allocates in".
base::Result<base::Prefix> ParseOverlay(std::string_view range);

// The range's address with the last octet set to host.
base::Result<std::string> HostAddress(std::string_view range, int host);

// The lowest member host of the range whose address is not claimed. Claimed
// texts that parse as IP addresses are compared as addresses, so "100.83.0.2"
// written another way still counts. Fails with "no free address left in the
// overlay range <range>" when 2 to 254 are all claimed.
base::Result<std::string> LowestFreeAddress(std::string_view range,
                                            const std::set<std::string>& claimed);

}  // namespace documents
