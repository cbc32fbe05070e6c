// The overlay keepalive at its real timings against a kernel peer that goes
// silent: the connection ends about 25 s after the peer was last heard.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "netio/kernel.h"
#include "netstack/conn.h"
#include "netstack/interface.h"
#include "netstack/keepalive.h"
#include "netstack/stack.h"
#include "netstack/tests/tun_peer.h"
#include "netstack/tuning.h"

namespace netstack {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Runs a real kernel TCP connection over a TUN device, cuts both directions and times how long a
// blocked read takes to fail. The namespace has to be entered before the device and the listening
// socket exist, since both belong to the namespace of the thread that makes them.
TEST(OverlayKeepaliveSlow, ASilentKernelPeerIsResetAfterTheDeathTime) {
  if (auto s = testing::EnterNetworkNamespace(); !s) GTEST_SKIP() << s.error().text();
  const base::IPAddr kernel = base::IPAddr::V4(100, 64, 0, 1),
                     overlay = base::IPAddr::V4(100, 64, 0, 2);
  auto stack = Stack::Get();
  ASSERT_TRUE(tuneOverlayTCP(*stack, 0));
  auto iface = Interface::Create(stack, {overlay});
  ASSERT_TRUE(iface);
  auto tun = testing::TunPeer::Start(*iface, kernel, 24);
  ASSERT_TRUE(tun) << tun.error().text();
  auto l = netio::Listen("tcp", "100.64.0.1:7100");
  ASSERT_TRUE(l);
  auto c = (*iface)->Dial(base::Context(), base::AddrPort(kernel, 7100));
  ASSERT_TRUE(c);
  auto k = (*l)->Accept();
  ASSERT_TRUE(k);
  ASSERT_TRUE(keepaliveIfOverlay(*c));
  EXPECT_EQ(kOverlayKeepalive.DeathTime(), seconds(25));

  (*tun)->Silence(true, true);
  auto t0 = steady_clock::now();
  uint8_t b[16];
  // Neither side has sent data or closed, so this read can end only when the connection itself
  // fails.
  auto r = (*c)->Read(b, sizeof b);
  auto took = steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionTimedOut)) << r.error().text();
  // The peer may have been heard slightly before t0, so the wait can measure a little under 25 s.
  EXPECT_GE(took, seconds(24));
  EXPECT_LT(took, seconds(28));
}

}  // namespace
}  // namespace netstack
