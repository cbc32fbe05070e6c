// The path fingerprint and the daemon's path watch.
#include "daemon/path_watch.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "daemon/daemon.h"
#include "daemon/link_watches.h"

namespace dovand {

// Turns each usable address of one interface into a "name=address" string that PathFingerprint
// collects. IPv6 is cut to its /64, so a host that changes its address within one subnet keeps the
// same part: 2001:db8:1:2::aa on en0 gives "en0=2001:db8:1:2::/64".
std::vector<std::string> PathParts(const std::string& name,
                                   const std::vector<base::IPAddr>& addrs) {
  std::vector<std::string> parts;
  for (const base::IPAddr& raw : addrs) {
    // An IPv4-mapped IPv6 address becomes plain IPv4 first, so it takes the Is4 branch and not the
    // /64 one.
    const base::IPAddr a = raw.Unmap();
    if (!a.IsValid() || a.IsLoopback() || a.IsLinkLocalUnicast() || !a.IsGlobalUnicast()) continue;
    if (a.Is4()) {
      if (a.IsCGNAT()) continue;
      parts.push_back(name + "=" + a.String());
      continue;
    }
    const base::Prefix p = base::Prefix(a, 64).Masked();
    if (!p.IsValid()) continue;
    parts.push_back(name + "=" + p.String());
  }
  return parts;
}

std::string PathFingerprint(const std::vector<platform::Interface>& ifaces) {
  // The set makes the result independent of the order in which interfaces are listed; without
  // that, a mere reordering would look like a path change to watchPath.
  std::set<std::string> parts;
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback || i.point_to_point) continue;
    for (auto& p : PathParts(i.name, i.addrs)) parts.insert(std::move(p));
  }
  return base::Join(std::vector<std::string>(parts.begin(), parts.end()), ",");
}

std::string PathReading() {
  auto ifaces = platform::Interfaces();
  if (!ifaces) return "";
  return PathFingerprint(*ifaces);
}

// Loops until the sleep is cut short. The first reading is only a baseline, and without a read
// function PathReading is used.
void Daemon::watchPath(base::Duration interval, std::function<std::string()> read) {
  if (!read) read = PathReading;
  std::string was = read();
  for (;;) {
    if (!base::Sleep(ctx_, interval, clock_)) return;
    std::string now = read();
    // An empty reading leaves the old value in place: A, empty, A triggers nothing, while A,
    // empty, B counts as a change from A to B.
    if (now.empty() || now == was) continue;
    // With no earlier reading there is nothing to compare, so the first non-empty one is just
    // stored.
    if (!was.empty()) {
      logf(fmt::format("dovand: path changed: {} -> {}; rebinding", was, now));
      // The rebind comes before the poll, so that the poll runs over the new path. A failed poll
      // is logged unless the daemon is stopping.
      beginReconnect(kCauseNetworkChange);
      if (auto st = syncNow(ctx_, true); !st && !ctx_.Done())
        logf(fmt::format("dovand: path changed: the poll after the rebind: {}", st.error()));
    }
    was = std::move(now);
  }
}

}  // namespace dovand
