// Interfaces on Linux: getifaddrs for names, flags and addresses.
#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace platform {

base::Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Failf("list the network interfaces: {}", std::strerror(errno));
  }
  // getifaddrs gives one row per address (and one AF_PACKET row per link,
  // so interfaces without an IP address are listed too).
  std::map<std::string, Interface> by_name;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto [it, fresh] = by_name.try_emplace(a->ifa_name);
    Interface& iface = it->second;
    if (fresh) {
      iface.name = a->ifa_name;
      iface.index = static_cast<int>(::if_nametoindex(a->ifa_name));
    }
    iface.up = iface.up || (a->ifa_flags & IFF_UP) != 0;
    iface.loopback = iface.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    iface.point_to_point = iface.point_to_point || (a->ifa_flags & IFF_POINTOPOINT) != 0;
    iface.multicast = iface.multicast || (a->ifa_flags & IFF_MULTICAST) != 0;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      iface.addrs.push_back(base::IPAddr::V4(b));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      iface.addrs.push_back(base::IPAddr::V6(b));
    }
  }
  ::freeifaddrs(list);

  std::vector<Interface> out;
  out.reserve(by_name.size());
  for (auto& [name, iface] : by_name) {
    // An interface that went away while we listed has no index left.
    if (iface.index > 0) out.push_back(std::move(iface));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

}  // namespace platform
