/*
 * Builds netlink route dumps in memory and feeds them to gatewayInRouteDump, so the outcome does
 * not depend on the machine's own routes. A test lists its routes in the order a dump would carry
 * them; Dump serialises the list and closes it with NLMSG_DONE, and the test checks the address or
 * the error text that comes back.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>

#include "portmap/protocols.h"

namespace portmap {
namespace {

// Route messages as the kernel dumps them.
struct Route {
  // The tests fill these fields by position, so reordering them changes what the route lists mean.
  uint8_t dst_len = 0;
  std::vector<uint8_t> dst;      // RTA_DST, when given
  std::vector<uint8_t> gateway;  // RTA_GATEWAY, when given
  uint16_t type = RTM_NEWROUTE;
  uint8_t family = AF_INET;
};

std::vector<uint8_t> Dump(const std::vector<Route>& routes) {
  std::vector<uint8_t> out;
  for (const auto& r : routes) {
    std::vector<uint8_t> msg(NLMSG_SPACE(sizeof(rtmsg)));
    auto add = [&](uint16_t type, const std::vector<uint8_t>& data) {
      std::vector<uint8_t> a(RTA_SPACE(data.size()));
      auto* h = reinterpret_cast<rtattr*>(a.data());
      h->rta_type = type;
      h->rta_len = static_cast<uint16_t>(RTA_LENGTH(data.size()));
      std::memcpy(RTA_DATA(h), data.data(), data.size());
      msg.insert(msg.end(), a.begin(), a.end());
    };
    if (!r.dst.empty()) add(RTA_DST, r.dst);
    if (!r.gateway.empty()) add(RTA_GATEWAY, r.gateway);
    // The header is filled in last because adding attributes can reallocate msg and because
    // nlmsg_len must count them: 28 bytes of headers and an IPv4 gateway attribute of 8 make 36.
    auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
    h->nlmsg_len = static_cast<uint32_t>(msg.size());
    h->nlmsg_type = r.type;
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
    rt->rtm_family = r.family;
    rt->rtm_dst_len = r.dst_len;
    rt->rtm_type = RTN_UNICAST;
    rt->rtm_table = RT_TABLE_MAIN;
    out.insert(out.end(), msg.begin(), msg.end());
  }
  std::vector<uint8_t> done(NLMSG_SPACE(sizeof(int)));
  auto* h = reinterpret_cast<nlmsghdr*>(done.data());
  h->nlmsg_len = static_cast<uint32_t>(done.size());
  h->nlmsg_type = NLMSG_DONE;
  out.insert(out.end(), done.begin(), done.end());
  return out;
}

TEST(GatewayTest, TheFirstDefaultRouteWithAnIPv4GatewayWins) {
  auto got = gatewayInRouteDump(Dump({
      {24, {192, 168, 1, 0}, {}},               // the LAN, on link
      {0, {}, {}},                              // a tunnel's default: no gateway
      {32, {10, 0, 0, 1}, {192, 168, 1, 254}},  // a host route via another router
      {0, {}, {192, 168, 1, 1}},
      {0, {}, {192, 168, 1, 2}},
  }));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->String(), "192.168.1.1");
}

// The 16-byte gateway sits in a message whose family is still AF_INET, so the attribute itself has
// to give it away. The last route would be accepted but for its message type.
TEST(GatewayTest, WithoutAnIPv4GatewayThereIsNoDefaultRoute) {
  for (const auto& routes : std::vector<std::vector<Route>>{
           {},
           {{0, {}, {}}},                                                      // link-layer only
           {{0, {}, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},  // not IPv4
           {{0, {}, {10, 0, 0, 1}, RTM_DELROUTE}},  // another kind of message
       }) {
    auto got = gatewayInRouteDump(Dump(routes));
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrUnavailable));
    EXPECT_EQ(got.error().text(), "portmap: unavailable on this router: no default route");
  }
}

}  // namespace
}  // namespace portmap
