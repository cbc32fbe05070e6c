// Parsing the overlay range and picking host addresses in it.
#include "documents/address_plan.h"

#include <fmt/format.h>

#include "base/text.h"

namespace documents {

// Checks the text of a range and derives host addresses by replacing its last octet. HostAddress
// and LowestFreeAddress both start here, so a range of another size or family fails before an
// octet is touched. The search reserves nothing: two callers with the same claimed set get the
// same address.
base::Result<base::Prefix> ParseOverlay(std::string_view range) {
  auto prefix = base::Prefix::Parse(range);
  if (!prefix) {
    return base::Fail(
        base::Wrapf(prefix.error(), "overlay range {}: {}", base::Quote(range), prefix.error()));
  }
  if (!prefix->ip().Is4() || prefix->bits() != 24) {
    return base::Failf("overlay range {} is not an IPv4 /24, which is all this build allocates in",
                       base::Quote(range));
  }
  return prefix->Masked();
}

base::Result<std::string> HostAddress(std::string_view range, int host) {
  auto prefix = ParseOverlay(range);
  if (!prefix) return base::Fail(prefix.error());
  // Keeps the cast below from wrapping: 256 would turn into host 0.
  if (host < 0 || host > 255) return base::Failf("host {} lies outside a /24", host);
  std::array<uint8_t, 4> b = prefix->ip().bytes4();
  b[3] = static_cast<uint8_t>(host);
  return base::IPAddr::V4(b).String();
}

base::Result<std::string> LowestFreeAddress(std::string_view range,
                                            const std::set<std::string>& claimed) {
  auto prefix = ParseOverlay(range);
  if (!prefix) return base::Fail(prefix.error());
  std::set<base::IPAddr> taken;
  std::set<std::string_view> taken_text;
  for (const std::string& a : claimed) {
    if (auto ip = base::IPAddr::Parse(a)) {
      taken.insert(ip->Unmap());
    } else {
      taken_text.insert(a);
    }
  }
  std::array<uint8_t, 4> b = prefix->ip().bytes4();
  // With hosts 2 and 3 claimed, the result ends in .4.
  for (int host = kFirstMemberHost; host <= kLastMemberHost; ++host) {
    b[3] = static_cast<uint8_t>(host);
    const base::IPAddr ip = base::IPAddr::V4(b);
    if (!taken.contains(ip) && !taken_text.contains(ip.String())) return ip.String();
  }
  return base::Failf("no free address left in the overlay range {}", range);
}

}  // namespace documents
