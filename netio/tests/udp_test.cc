// Kernel UDP sockets on loopback: deadlines, Close waking a receive loop,
// separate IPv4 and IPv6 sockets on one port, SO_REUSEPORT.
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "netio/kernel.h"

namespace netio {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Probes with a real bind to ::1, so a host whose kernel knows IPv6 but has no loopback address
// for it also counts as lacking it.
bool HaveIPv6() {
  auto s = ListenUDP("udp6", "[::1]:0");
  return s.has_value();
}

std::string Port(const base::AddrPort& a) { return std::to_string(a.port()); }

TEST(UDP, RoundTripReportsTheSource) {
  auto a = ListenUDP("udp4", "127.0.0.1:0");
  auto b = ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(a && b);
  // One thread is enough here: the kernel queues the datagram on the receiving socket until
  // ReadFrom asks for it.
  ASSERT_TRUE((*a)->WriteTo("ping", 4, (*b)->LocalAddr()));
  char buf[2];  // shorter than the datagram: the rest is cut off
  auto got = (*b)->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(got) << got.error().text();
  // The count is the bytes stored, 2 of the 4 sent, not the size of the datagram.
  EXPECT_EQ(got->first, 2u);
  EXPECT_EQ(std::string(buf, 2), "pi");
  EXPECT_EQ(got->second, (*a)->LocalAddr());
  EXPECT_GE((*a)->fd(), 0);
}

TEST(UDP, ReadDeadlineAndCloseEndAReceiveLoop) {
  auto s = ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(s);
  char buf[64];
  auto start = steady_clock::now();
  // The deadline is a point in time, not a duration. Measuring from the same start makes the 30 ms
  // lower bound below exact.
  ASSERT_TRUE((*s)->SetReadDeadline(start + milliseconds(30)));
  auto r = (*s)->ReadFrom(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTimeout));
  EXPECT_GE(steady_clock::now() - start, milliseconds(30));
  EXPECT_EQ(r.error().text(), fmt::format("read udp4 {}: i/o timeout", (*s)->LocalAddr()));
  // An expired deadline stays in force, so without this reset the loop's first read could end with
  // ErrTimeout before the datagram came.
  ASSERT_TRUE((*s)->SetReadDeadline(kNoDeadline));

  // The receive loop of a bind: it ends quietly on the closed error.
  int received = 0;
  // The loop thread writes ended, received and buf without a lock; the test reads the results only
  // after join.
  base::Error ended;
  std::thread loop([&] {
    for (;;) {
      auto d = (*s)->ReadFrom(buf, sizeof buf);
      if (!d) {
        ended = d.error();
        return;
      }
      ++received;
    }
  });
  auto peer = ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->WriteTo("x", 1, (*s)->LocalAddr()));
  // Gives the loop time to count the datagram and block in ReadFrom again, so that Close has a
  // waiting read to wake.
  std::this_thread::sleep_for(milliseconds(20));
  auto closed_at = steady_clock::now();
  ASSERT_TRUE((*s)->Close());
  loop.join();
  // No deadline is set by now, so only Close can end the blocked read.
  EXPECT_LT(steady_clock::now() - closed_at, milliseconds(200));
  EXPECT_EQ(received, 1);
  EXPECT_TRUE(base::Is(ended, ErrClosed)) << ended.text();
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->WriteTo("x", 1, (*peer)->LocalAddr()));
}

TEST(UDP, SeparateIPv4AndIPv6SocketsShareAPort) {
  if (!HaveIPv6()) GTEST_SKIP() << "no IPv6 on this host";
  auto v4 = ListenUDP("udp4", "0.0.0.0:0");
  ASSERT_TRUE(v4) << v4.error().text();
  std::string port = Port((*v4)->LocalAddr());

  // A dual-stack IPv6 socket would take the IPv4 port too, so it collides.
  auto dual = ListenUDP("udp6", "[::]:" + port);
  ASSERT_FALSE(dual);
  EXPECT_EQ(ErrnoOf(dual.error()), EADDRINUSE) << dual.error().text();
  EXPECT_EQ(dual.error().text(),
            fmt::format("listen udp6 [::]:{}: bind: address already in use", port));

  UDPOptions v6only;
  // Limits the socket to IPv6 traffic, which leaves the IPv4 side of the port to v4.
  v6only.v6_only = true;
  auto v6 = ListenUDP("udp6", "[::]:" + port, v6only);
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(Port((*v6)->LocalAddr()), port);

  auto sender = ListenUDP("udp6", "[::1]:0");
  ASSERT_TRUE(sender);
  // v6 is bound to the wildcard address, so the destination is built from ::1 and the shared port.
  auto to = base::AddrPort::Parse("[::1]:" + port);
  ASSERT_TRUE(to);
  ASSERT_TRUE((*sender)->WriteTo("six", 3, *to));
  char buf[8];
  auto got = (*v6)->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, got->first), "six");
  EXPECT_EQ(got->second, (*sender)->LocalAddr());

  // An IPv6 destination cannot leave an IPv4 socket.
  auto wrong = (*v4)->WriteTo("x", 1, *to);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(ErrnoOf(wrong.error()), EAFNOSUPPORT);
}

TEST(UDP, ReusePortLetsTwoSocketsBindOnePort) {
  UDPOptions reuse;
  reuse.reuse_port = true;
  auto a = ListenUDP("udp4", "127.0.0.1:0", reuse);
  ASSERT_TRUE(a);
  // Holds the port the kernel picked for a, so b and c ask for exactly that one.
  std::string addr = (*a)->LocalAddr().String();
  auto b = ListenUDP("udp4", addr, reuse);
  EXPECT_TRUE(b) << b.error().text();
  // Sharing needs the option on every socket: c lacks it and is refused, though a and b both set
  // it.
  auto c = ListenUDP("udp4", addr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), fmt::format("listen udp4 {}: bind: address already in use", addr));
}

}  // namespace
}  // namespace netio
