// SplitBind over scripted sockets: the port race counted exactly, a named
// port never retried, and hosts with one address family or none.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <functional>

#include "bindstack/split_bind.h"
#include "netio/kernel.h"

namespace bindstack {
namespace {

// A socket with no system behind it. All fakes of one script share the counter behind live_, which
// holds how many are open, so a test can tell whether the bind closed what it opened.
class FakeUDP final : public netio::UDPConn {
 public:
  FakeUDP(bool v6, uint16_t port, int* live) : v6_(v6), port_(port), live_(live) { ++*live_; }
  ~FakeUDP() override {
    // Close may have run already; the flag makes each socket leave the count once, whether it is
    // closed, destroyed or both.
    if (!closed_) --*live_;
  }
  base::Result<std::pair<size_t, base::AddrPort>> ReadFrom(void*, size_t) override {
    // Fails at once, so a receive on a fake never blocks.
    return base::Fail(netio::ErrClosed);
  }
  base::Result<size_t> WriteTo(const void*, size_t len, const base::AddrPort&) override {
    return len;
  }
  base::Status Close() override {
    if (!closed_) --*live_;
    closed_ = true;
    return base::Ok();
  }
  // The opener returns only the socket, so this is where the bind learns which number it got after
  // asking for port 0.
  base::AddrPort LocalAddr() const override {
    return base::AddrPort(v6_ ? *base::IPAddr::Parse("::") : base::IPAddr::V4(0, 0, 0, 0), port_);
  }
  base::Status SetReadDeadline(base::SteadyTime) override { return base::Ok(); }
  base::Status SetWriteDeadline(base::SteadyTime) override { return base::Ok(); }
  int fd() const override { return -1; }

 private:
  bool v6_;
  uint16_t port_;
  int* live_;
  bool closed_ = false;
};

// Carries both a text and an errno, so tests can check the message and ErrnoOf separately.
base::Error Sys(int err, const char* text) {
  return base::WithPayload(std::string(text), netio::Errno{err});
}

// Sockets as a script says: v4 hands out ports 1000, 1001, ... for port 0;
// v6 answers with the next scripted errno (0 = success) or the last one.
struct Script {
  int live = 0;
  int v4Opens = 0;
  int v4Errno = 0;
  // The last entry is never removed and answers every later call: {EADDRINUSE} loses every race,
  // {EADDRINUSE, 0} loses one. An empty list means success.
  std::deque<int> v6Errnos;
  // Ports asked for on IPv6, in order, failed attempts included.
  std::vector<uint16_t> v6Ports;

  // The opener keeps a pointer to this script and the sockets one to its counter, so the script
  // must outlive the bind. The tests declare it first for that reason.
  UdpOpener Opener() {
    return [this](std::string_view network,
                  uint16_t port) -> base::Result<std::shared_ptr<netio::UDPConn>> {
      if (network == "udp4") {
        if (v4Errno) return base::Fail(Sys(v4Errno, "bind: refused"));
        // Counting up gives each retry a new number, so the ports recorded for IPv6 show which
        // attempt they belong to. An IPv4 open that fails returns before the count.
        uint16_t p = port ? port : static_cast<uint16_t>(1000 + v4Opens);
        ++v4Opens;
        return std::shared_ptr<netio::UDPConn>(std::make_shared<FakeUDP>(false, p, &live));
      }
      v6Ports.push_back(port);
      int e = v6Errnos.empty() ? 0 : v6Errnos.front();
      if (v6Errnos.size() > 1) v6Errnos.pop_front();
      if (e == EADDRINUSE) return base::Fail(Sys(e, "bind: address already in use"));
      if (e) return base::Fail(Sys(e, "socket: address family not supported by protocol"));
      return std::shared_ptr<netio::UDPConn>(
          std::make_shared<FakeUDP>(true, port ? port : 2000, &live));
    };
  }
};

TEST(SplitBindRace, RetriesAnyPortUntilIPv6GetsTheSameNumber) {
  Script s;
  s.v6Errnos = {EADDRINUSE, EADDRINUSE, EADDRINUSE, 0};
  SplitBind b(s.Opener());
  auto opened = b.Open(0);
  ASSERT_TRUE(opened) << opened.error().text();
  // Numbers 1000 to 1002 are lost to IPv6 and the fourth, 1003, is free.
  EXPECT_EQ(opened->port, 1003);
  EXPECT_EQ(opened->receivers.size(), 2u);
  EXPECT_EQ(s.v6Ports, (std::vector<uint16_t>{1000, 1001, 1002, 1003}));
  // Five sockets were opened, four IPv4 and one IPv6; closing the three losers leaves two.
  EXPECT_EQ(s.live, 2) << "the losing IPv4 sockets were closed";
  ASSERT_TRUE(b.Close());
  EXPECT_EQ(s.live, 0);
}

TEST(SplitBindRace, GivesUpAfterTheFirstTryAnd64Retries) {
  Script s;
  s.v6Errnos = {EADDRINUSE};
  SplitBind b(s.Opener());
  auto opened = b.Open(0);
  ASSERT_FALSE(opened);
  EXPECT_EQ(
      opened.error().text(),
      "engine: bind udp6 beside udp4: the port race lost 64 times: bind: address already in use");
  EXPECT_EQ(s.v4Opens, 65);
  EXPECT_EQ(s.live, 0);
  EXPECT_EQ(netio::ErrnoOf(opened.error()), EADDRINUSE);
}

TEST(SplitBindRace, ANamedPortIsNeverRetried) {
  Script s;
  // A second attempt would succeed by this script, so the failure below shows that none was made.
  s.v6Errnos = {EADDRINUSE, 0};
  SplitBind b(s.Opener());
  auto opened = b.Open(5000);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "engine: bind udp6 port 5000: bind: address already in use");
  EXPECT_EQ(s.v4Opens, 1);
  EXPECT_EQ(s.live, 0);
}

TEST(SplitBindFamilies, RunsOnTheFamilyThatExists) {
  {
    // IPv4 only: a missing IPv6 family is not an error for Open, but a later send to an IPv6
    // address has no socket and fails with the errno the system would give.
    Script s;
    s.v6Errnos = {EAFNOSUPPORT};
    SplitBind b(s.Opener());
    auto opened = b.Open(0);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->receivers.size(), 1u);
    EXPECT_EQ(opened->port, 1000);
    std::vector<uint8_t> d = {1, 2, 3};
    wireguard::Bytes one(d);
    auto sent =
        b.Send(std::span<const wireguard::Bytes>(&one, 1), *b.ParseEndpoint("[2001:db8::1]:51820"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(netio::ErrnoOf(sent.error()), EAFNOSUPPORT);
    EXPECT_EQ(sent.error().text(), "address family not supported by protocol");
    EXPECT_TRUE(
        b.Send(std::span<const wireguard::Bytes>(&one, 1), *b.ParseEndpoint("192.0.2.1:51820")));
  }
  {
    // IPv6 only: with no IPv4 number to match, the IPv6 socket is asked for port 0 and the fake
    // answers 2000.
    Script s;
    s.v4Errno = EAFNOSUPPORT;
    SplitBind b(s.Opener());
    auto opened = b.Open(0);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->receivers.size(), 1u);
    EXPECT_EQ(opened->port, 2000);
  }
  {
    // With neither family there is nothing to run on, so Open fails and keeps the errno.
    Script s;
    s.v4Errno = EAFNOSUPPORT;
    s.v6Errnos = {EAFNOSUPPORT};
    SplitBind b(s.Opener());
    auto opened = b.Open(0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(netio::ErrnoOf(opened.error()), EAFNOSUPPORT);
  }
  {
    // Only a missing family is passed over. EACCES stops Open even though the script would let
    // IPv6 succeed.
    Script s;
    s.v4Errno = EACCES;
    SplitBind b(s.Opener());
    EXPECT_EQ(b.Open(0).error().text(), "engine: bind udp4 port 0: bind: refused");
  }
}

TEST(SplitBindEndpoints, MappedAddressesBecomePlainIPv4) {
  SplitBind b;
  EXPECT_EQ(b.ParseEndpoint("[::ffff:192.0.2.7]:51820")->String(), "192.0.2.7:51820");
  EXPECT_EQ(b.ParseEndpoint("[2001:db8::7]:1")->String(), "[2001:db8::7]:1");
  // Endpoints must be literal addresses; a host name is refused, not looked up.
  EXPECT_FALSE(b.ParseEndpoint("example.com:51820"));
  EXPECT_EQ(b.BatchSize(), 1u);
  EXPECT_TRUE(b.SetMark(7));
  // Not open: nothing to send on.
  std::vector<uint8_t> d = {1};
  // A bind that was never opened answers a send just as one lacking that family does.
  wireguard::Bytes one(d);
  EXPECT_EQ(netio::ErrnoOf(
                b.Send(std::span<const wireguard::Bytes>(&one, 1), *b.ParseEndpoint("192.0.2.1:1"))
                    .error()),
            EAFNOSUPPORT);
  // Close needs no Open before it and may be repeated.
  EXPECT_TRUE(b.Close());
  EXPECT_TRUE(b.Close());
}

}  // namespace
}  // namespace bindstack
