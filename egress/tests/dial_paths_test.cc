// Dial paths on loopback: the single attempt, the family retry, the choice
// of interfaces and the shape of a full failure.
#include "egress/dial_paths.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "netio/kernel.h"

namespace egress {
namespace {

base::IPAddr IP(std::string_view s) { return base::IPAddr::Parse(s).value(); }

// A port on 127.0.0.1 that nothing listens on.
std::string ClosedAddr() {
  // Port 0 makes the kernel pick a free port. Closing the listener before returning means a later
  // connect is refused at once instead of waiting for a timeout.
  auto l = netio::Listen("tcp", "127.0.0.1:0").value();
  std::string addr = l->LocalAddr().String();
  (void)l->Close();
  return addr;
}

TEST(AlternatePathsTest, KeepsLiveInterfacesWithAGlobalAddress) {
  // The three flags are up, loopback and point-to-point, in that order. utun3 and eth1 hold
  // addresses that would do, so only their flag can rule them out; eth2 to eth4 have good flags
  // and fail on their addresses alone.
  const std::vector<PathIface> all = {
      {"lo", 1, true, true, false, {IP("127.0.0.1"), IP("::1")}},
      {"wlan0", 2, true, false, false, {IP("fe80::1"), IP("192.168.1.20")}},  // private counts
      {"utun3", 3, true, false, true, {IP("100.83.0.2")}},                    // point-to-point
      {"eth1", 4, false, false, false, {IP("203.0.113.9")}},                  // down
      {"eth2", 5, true, false, false, {IP("fe80::2"), IP("169.254.3.4")}},    // link-local only
      {"eth3", 6, true, false, false, {IP("0.0.0.0"), IP("255.255.255.255"), IP("224.0.0.1")}},
      {"eth4", 7, true, false, false, {}},
      {"eth5", 8, true, false, false, {IP("2001:db8::5")}},
  };
  std::vector<std::string> kept;
  for (const auto& p : AlternatePaths(all)) kept.push_back(p.name);
  // One suitable address is enough: wlan0 stays although its first address, fe80::1, is
  // link-local. The input order is kept.
  EXPECT_EQ(kept, (std::vector<std::string>{"wlan0", "eth5"}));
}

TEST(OtherFamilyNetworkTest, OnlyPlainTCPFailuresThatNameAnIP) {
  // The text is the same whatever the IP, so the answer can only come from the DialOpError
  // payload, not from parsing the message.
  auto op = [](std::string_view ip) {
    return base::WithPayload("dial tcp x: connect: connection refused", DialOpError{"tcp", IP(ip)});
  };
  struct Case {
    std::string network;
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tcp", op("192.0.2.1"), "tcp6"},
      {"tcp", op("::ffff:192.0.2.1"), "tcp6"},
      {"tcp", op("2001:db8::1"), "tcp4"},
      {"tcp4", op("192.0.2.1"), ""},
      {"tcp6", op("2001:db8::1"), ""},
      {"tcp", base::Error("dial tcp: lookup example.net: no such host"), ""},
      {"tcp", base::WithPayload("no address", DialOpError{"tcp", {}}), ""},
      // Found through wrapping, as the HTTP layer hands it on.
      {"tcp", base::Wrap(op("2001:db8::1"), "outer"), "tcp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.err.text());
    EXPECT_EQ(OtherFamilyNetwork(c.network, c.err), c.want);
  }
}

TEST(DialAttemptTest, FailuresNameWhatWasTried) {
  const std::string closed = ClosedAddr();
  auto refused = DialAttempt(base::Context(), "tcp", closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "dial tcp " + closed + ": connect: connection refused");
  EXPECT_EQ(netio::ErrnoOf(refused.error()), ECONNREFUSED);
  // The payload has to survive beside the errno, because the family retry reads the tried IP from
  // it.
  const DialOpError* op = base::As<DialOpError>(refused.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->ip, IP("127.0.0.1"));
  EXPECT_FALSE(IsNoSuitableAddress(refused.error()));

  struct Case {
    std::string network, address, text;
    bool address_error;
  };
  // The address_error column separates an address that cannot be used as given (wrong family,
  // missing port, port that is not a number) from an unknown network or a failed lookup.
  // IsNoSuitableAddress is true for the first group only.
  const std::vector<Case> cases = {
      {"tcp6", "127.0.0.1:80", "dial tcp6: address 127.0.0.1: no suitable address found", true},
      {"tcp4", "[::1]:80", "dial tcp4: address ::1: no suitable address found", true},
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address", true},
      {"tcp", "127.0.0.1:http", "dial tcp: address 127.0.0.1:http: invalid port", true},
      {"udp", "127.0.0.1:80", "dial udp: unknown network udp", false},
      {"tcp", "no-such-host.invalid:80", "dial tcp: lookup no-such-host.invalid: no such host",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto r = DialAttempt(base::Context(), c.network, c.address);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(IsNoSuitableAddress(r.error()), c.address_error);
  }

  // Cancelling before the call keeps timing out of the test. The port would refuse the connection,
  // so getting ErrCanceled shows that the ended context takes precedence.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto canceled = DialAttempt(ctx, "tcp", closed);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled)) << canceled.error().text();
}

TEST(DialAttemptTest, ConnectsAfterTheSocketControlRan) {
  auto l = netio::Listen("tcp", "127.0.0.1:0").value();
  const std::string port = l->LocalAddr().String().substr(l->LocalAddr().String().rfind(':') + 1);
  std::vector<int> families;
  // The callback gets each socket before it connects. A single AF_INET entry in families shows
  // that one IPv4 socket was made for "localhost".
  auto c = DialAttempt(base::Context(), "tcp", "localhost:" + port, [&](int fd, int family) {
    EXPECT_GE(fd, 0);
    families.push_back(family);
    return base::Ok();
  });
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->RemoteAddr().String(), "127.0.0.1:" + port);
  EXPECT_EQ(families, std::vector<int>{AF_INET});
  (void)(*c)->Close();

  // The listener is still open, so only the callback can make this dial fail. Its error ends the
  // attempt and appears unchanged after the usual "dial tcp <address>: " prefix.
  auto refused = DialAttempt(
      base::Context(), "tcp", "127.0.0.1:" + port,
      [](int, int) -> base::Status { return base::Failf("setsockopt: no such device"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "dial tcp 127.0.0.1:" + port + ": setsockopt: no such device");
}

// A scripted attempt: answers each call from a table, records the calls.
struct Script {
  std::vector<std::string> calls;
  std::map<std::string, base::Error> fail;  // network -> its failure (absent: connect for real)
  std::string real;                         // the address a successful call dials

  // The returned function holds a pointer to this Script, so the Script must outlive every call
  // made through it.
  AttemptFunc Func() {
    return [this](const base::Context& ctx, std::string_view network,
                  std::string_view address) -> ConnResult {
      calls.push_back(fmt::format("{} {}", network, address));
      if (auto it = fail.find(std::string(network)); it != fail.end())
        return base::Fail(it->second);
      // Always dials tcp4 to the real listener, whatever was asked for, so a scripted "tcp6" or a
      // made-up name like h.test can succeed without a lookup. The requested values are kept in
      // calls.
      return DialAttempt(ctx, "tcp4", real);
    };
  }
};

TEST(DialBothFamiliesTest, RetriesTheOtherFamilyOnlyForNames) {
  auto l = netio::Listen("tcp", "127.0.0.1:0").value();
  const std::string real = l->LocalAddr().String();
  const base::Error v6_dead = base::WithPayload("dial tcp [2001:db8::1]:443: i/o timeout",
                                                DialOpError{"tcp", IP("2001:db8::1")});
  const base::Error v4_dead = base::WithPayload("dial tcp 192.0.2.1:443: connect: no route to host",
                                                DialOpError{"tcp", IP("192.0.2.1")});
  // DialAddrError says the name has no address of that family. A retry that ends this way tells
  // nothing new, so its text is expected to be left out of the result.
  const base::Error no_v6 =
      base::WithPayload("dial tcp6: address h.test: no suitable address found", DialAddrError{});
  const base::Error v6_refused =
      base::WithPayload("dial tcp6 [2001:db8::2]:443: connect: connection refused",
                        DialOpError{"tcp6", IP("2001:db8::2")});

  struct Case {
    std::string name, network, address;
    std::map<std::string, base::Error> fail;
    std::vector<std::string> calls;
    std::string error;  // "" when it connects
  };
  const std::vector<Case> cases = {
      {"an unreachable IPv6 address of a name, then IPv4",
       "tcp",
       "h.test:443",
       {{"tcp", v6_dead}},
       {"tcp h.test:443", "tcp4 h.test:443"},
       ""},
      {"an IP literal is not retried",
       "tcp",
       "[2001:db8::1]:443",
       {{"tcp", v6_dead}},
       {"tcp [2001:db8::1]:443"},
       v6_dead.text()},
      {"a name without IPv6 gives the first failure alone",
       "tcp",
       "h.test:443",
       {{"tcp", v4_dead}, {"tcp6", no_v6}},
       {"tcp h.test:443", "tcp6 h.test:443"},
       v4_dead.text()},
      {"two real failures are joined",
       "tcp",
       "h.test:443",
       {{"tcp", v4_dead}, {"tcp6", v6_refused}},
       {"tcp h.test:443", "tcp6 h.test:443"},
       v4_dead.text() + "; " + v6_refused.text()},
      {"a family-bound network is not retried",
       "tcp4",
       "h.test:443",
       {{"tcp4", v4_dead}},
       {"tcp4 h.test:443"},
       v4_dead.text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{{}, c.fail, real};
    auto r = DialBothFamilies(base::Context(), c.network, c.address, s.Func());
    EXPECT_EQ(s.calls, c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      (void)(*r)->Close();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      // The first failure must still be found by base::Is, even when the retry's error has been
      // joined to it.
      EXPECT_TRUE(base::Is(r.error(), c.fail.at(c.network)));
    }
  }
}

TEST(DialEveryPathTest, AFullFailureNamesEveryWayTried) {
  const std::string closed = ClosedAddr();
  const std::string ordinary = "dial tcp " + closed + ": connect: connection refused";

  // With no interfaces to try, the ordinary error comes back without a "via" part.
  auto alone = DialEveryPath(base::Context(), "tcp", closed, {});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text(), ordinary);

  // The check above needs no privileges and has already run by this point, so a skip loses only
  // the bound dials.
  if (::geteuid() != 0) GTEST_SKIP() << "binding a socket to an interface needs root here";
  // Bound to the loopback interface twice: the same refusal each time.
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  // if_nametoindex returns 0 when there is no such interface.
  ASSERT_GT(lo, 0);
  // The list is handed over directly because AlternatePaths would drop a loopback interface.
  // Listing lo twice shows that each entry gets its own attempt and its own "via" part, even when
  // the failures are equal.
  const std::vector<PathIface> paths = {{"lo", lo, true, true, false, {}},
                                        {"lo", lo, true, true, false, {}}};
  auto full = DialEveryPath(base::Context(), "tcp", closed, paths);
  ASSERT_FALSE(full);
  // Bound attempts name the family of the destination, so they say "tcp4" where the ordinary
  // attempt says "tcp". The DialOpError check below relies on that difference to tell which
  // failure is the cause.
  const std::string bound = "dial tcp4 " + closed + ": connect: connection refused";
  EXPECT_EQ(full.error().text(), ordinary + "; via lo: " + bound + "; via lo: " + bound);
  const DialOpError* op = base::As<DialOpError>(full.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->network, "tcp");  // the ordinary failure is the cause

  // Once the context has ended no interface is tried.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The same paths produced two "via" parts a moment ago, so their absence now comes from the
  // ended context.
  cancel();
  auto ended = DialEveryPath(ctx, "tcp", closed, paths);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text().find("via"), std::string::npos) << ended.error().text();
}

TEST(DialLiveTest, ALoopbackDestinationIsNeverTriedThroughOtherInterfaces) {
  const std::string closed = ClosedAddr();
  auto r = DialLive(base::Context(), "tcp", closed);
  ASSERT_FALSE(r);
  // The exact text has no "via" part, whatever live interfaces the machine running the test has.
  EXPECT_EQ(r.error().text(), "dial tcp " + closed + ": connect: connection refused");
}

}  // namespace
}  // namespace egress
