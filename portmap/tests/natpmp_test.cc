// NAT-PMP and PCP against the fake router on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "portmap/protocols.h"
#include "testing/fake_portmap.h"

namespace portmap {
namespace {

using portmaptest::FakeNatpmp;

base::AddrPort Loopback(uint16_t port) {
  return base::AddrPort(base::IPAddr::V4(127, 0, 0, 1), port);
}

// The router grants 40000 and 3600 s where 51820 and 7200 s were asked, so code that echoed its
// own request instead of reading the answer would fail here.
TEST(NatpmpTest, TheGrantIsTheRoutersPortAndLifetime) {
  FakeNatpmp::Settings s;
  s.external_port = 40000;
  s.lifetime = 3600;
  FakeNatpmp router("127.0.0.1:0", s);
  // Both functions share one signature, and the order of this list is what makes reqs[0] NAT-PMP
  // and reqs[1] PCP below.
  for (auto* map : {&natpmpMap, &pcpMap}) {
    auto g = (*map)(base::Context(), Loopback(router.Port()), 51820, kLease);
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(g->endpoint, "203.0.113.7:40000");
    EXPECT_EQ(g->lifetime, base::seconds(3600));
  }
  auto reqs = router.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].proto, "natpmp");
  EXPECT_EQ(reqs[1].proto, "pcp");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.internal_port, 51820);
    EXPECT_EQ(r.lease, 7200u);
  }
  EXPECT_EQ(reqs[1].client, "127.0.0.1");  // the socket's own address

  // Every PCP request draws a fresh nonce.
  ASSERT_TRUE(pcpMap(base::Context(), Loopback(router.Port()), 51820, kLease));
  reqs = router.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // A PCP nonce is 12 bytes, recorded here as two characters a byte.
  EXPECT_EQ(reqs[1].nonce.size(), 24u);
  EXPECT_NE(reqs[1].nonce, reqs[2].nonce);
}

TEST(NatpmpTest, AMappedIPv4AnswerIsWrittenAsIPv4AndAnEmptyOneIsRefused) {
  FakeNatpmp::Settings s;
  s.external_ip = "0.0.0.0";  // a router without a public address yet
  FakeNatpmp router("127.0.0.1:0", s);
  for (auto* map : {&natpmpMap, &pcpMap}) {
    auto g = (*map)(base::Context(), Loopback(router.Port()), 51820, kLease);
    ASSERT_FALSE(g);
    EXPECT_TRUE(base::Is(g.error(), ErrUnavailable));
  }
  // PCP alone is tried with IPv6, since a NAT-PMP answer has room for an IPv4 address only. The
  // endpoint must put the address in brackets to keep its colons apart from the port.
  s.external_ip = "2001:db8::7";
  router.Set(s);
  auto v6 = pcpMap(base::Context(), Loopback(router.Port()), 51820, kLease);
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(v6->endpoint, "[2001:db8::7]:51820");
}

// The two result codes differ, so an error that reported the other protocol's code would show.
TEST(NatpmpTest, RefusalsWrapUnavailableWithTheirCodes) {
  FakeNatpmp::Settings s;
  s.natpmp_result = 2;
  s.pcp_result = 8;
  FakeNatpmp router("127.0.0.1:0", s);
  auto n = natpmpMap(base::Context(), Loopback(router.Port()), 51820, kLease);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrUnavailable));
  EXPECT_EQ(n.error().text(), "portmap: unavailable on this router: natpmp result 2");
  auto p = pcpMap(base::Context(), Loopback(router.Port()), 51820, kLease);
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), ErrUnavailable));
  EXPECT_EQ(p.error().text(), "portmap: unavailable on this router: pcp result 8");
}

TEST(NatpmpTest, AGatewayWithoutPCPEndsPCPAtOnce) {
  FakeNatpmp::Settings s;
  s.pcp = false;
  FakeNatpmp router("127.0.0.1:0", s);
  const auto t0 = std::chrono::steady_clock::now();
  auto p = pcpMap(base::Context(), Loopback(router.Port()), 51820, kLease);
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), ErrUnavailable));
  // Waiting out kProbeCap would take 3 s, so finishing within 1 s shows that the gateway's
  // reaction ended the exchange.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, base::seconds(1));
}

TEST(NatpmpTest, SilenceAndStrangersCostNoMoreThanTheAttemptAllows) {
  // A socket that takes the requests and never answers from the gateway's
  // address: the answer comes from another address of the host.
  auto gw = netio::ListenUDP("udp4", "127.0.0.1:0");
  auto stranger = netio::ListenUDP("udp4", "127.0.0.2:0");
  // Checked before the thread starts: a fatal assertion returns from the test, and destroying a
  // std::thread that is still joinable ends the process.
  ASSERT_TRUE(gw && stranger);
  std::atomic<bool> stop{false};
  std::thread answer([&] {
    uint8_t buf[128];
    while (!stop) {
      (void)(*gw)->SetReadDeadline(std::chrono::steady_clock::now() + base::milliseconds(50));
      auto got = (*gw)->ReadFrom(buf, sizeof buf);
      if (!got) continue;
      // A well-formed success for the request's opcode (opcode 0 is answered as 128) with address
      // 203.0.113.7. Only its sender is wrong, so accepting it would mean the source address was
      // not checked.
      uint8_t a[16] = {0, static_cast<uint8_t>(128 | buf[1]), 0, 0, 0, 0, 0, 1, 203, 0, 113, 7};
      (void)(*stranger)->WriteTo(a, sizeof a, got->second);
    }
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::milliseconds(400));
  const auto t0 = std::chrono::steady_clock::now();
  auto n = natpmpMap(ctx, (*gw)->LocalAddr(), 51820, kLease);
  const auto took = std::chrono::steady_clock::now() - t0;
  cancel();
  // The thread is stopped and joined before the first fatal assertion, for the same reason.
  stop = true;
  answer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrUnavailable));
  // The lower bound shows that the stranger's answer did not end the wait early; the upper one,
  // below the 3 s cap, shows that the context's 400 ms took precedence.
  EXPECT_GE(took, base::milliseconds(350));
  EXPECT_LT(took, base::seconds(2));

  // Without a context deadline the cap is 3 s.
  const auto before = std::chrono::steady_clock::now();
  const auto cap = probeDeadline(base::Context(), kProbeCap) - before;
  // The deadline is computed after before was read, so the difference can exceed the cap slightly
  // but not fall short of it.
  EXPECT_GE(cap, kProbeCap);
  EXPECT_LT(cap, kProbeCap + base::seconds(1));
}

TEST(NatpmpTest, TheEndOfTheContextCutsTheWaitShort) {
  // The socket stays bound though nobody reads it, so requests meet silence; on a closed port the
  // host would report it unreachable and the wait could end for that reason.
  auto gw = netio::ListenUDP("udp4", "127.0.0.1:0");  // never answers
  ASSERT_TRUE(gw);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The context has no deadline, so without the cancellation at 100 ms the wait would run to the 3
  // s cap and miss the 1 s bound.
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(base::milliseconds(100));
    c();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto p = pcpMap(ctx, (*gw)->LocalAddr(), 51820, kLease);
  later.join();
  EXPECT_FALSE(p);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, base::seconds(1));
}

}  // namespace
}  // namespace portmap
