/*
 * Pins down how addresses, prefixes, address-port pairs and host-port strings are parsed, printed,
 * compared and refused. Most tests walk a table of inputs with the exact output or error text, so
 * rewording a message in the parsers breaks them. MustIP turns literals into addresses for the
 * tests whose subject is something other than parsing. Two rules run through the file: an IPv4
 * address and its IPv6-mapped form are different values until converted, and a default-constructed
 * object is invalid but can still be printed and queried.
 */
#include "base/ip.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace base {
namespace {

// A bad literal records a failure and yields the invalid address, so the calling test carries on.
// EXPECT is needed here because ASSERT works only in functions that return void.
IPAddr MustIP(std::string_view s) {
  auto ip = IPAddr::Parse(s);
  EXPECT_TRUE(ip) << s << ": " << ip.error().text();
  return ip.value_or(IPAddr());
}

TEST(IPAddr, ParsesAndPrintsCanonically) {
  struct Case {
    std::string_view in, out;
    int family;
  };
  const Case cases[] = {
      {"100.83.0.2", "100.83.0.2", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"fd52:4c50::1", "fd52:4c50::1", 6},
      {"FD52:4C50:0:0:0:0:0:01", "fd52:4c50::1", 6},
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"1::", "1::", 6},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6},     // the first of two equal runs
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", 6},       // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},  // one zero group stays
      {"2001:0:0:1:0:0:0:0", "2001:0:0:1::", 6},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 6},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 6},
      {"::1.2.3.4", "::102:304", 6},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", 6},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 6},
  };
  for (const Case& c : cases) {
    auto ip = IPAddr::Parse(c.in);
    ASSERT_TRUE(ip) << c.in << ": " << ip.error().text();
    EXPECT_EQ(ip->String(), c.out) << c.in;
    // An address of neither family gives 0, which matches no row.
    EXPECT_EQ(ip->Is4() ? 4 : ip->Is6() ? 6 : 0, c.family) << c.in;
    EXPECT_EQ(fmt::format("{}", *ip), c.out);
  }
  EXPECT_EQ(IPAddr().String(), "invalid IP");
  EXPECT_EQ(IPAddr::V4(100, 83, 0, 1), MustIP("100.83.0.1"));
}

TEST(IPAddr, RefusesWhatGoRefuses) {
  struct Case {
    std::string_view in, err;
  };
  // Each message quotes the whole input, and where a position helps it adds the unread remainder
  // after "at". In "1::2::3" the remainder is ":3", since the first colon of the second "::" has
  // been consumed by then. "localhost" has no dot, colon or percent sign and gets the general
  // message, while the dot in "example.com" leads to a complaint about a character.
  const Case cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"example.com", R"(ParseAddr("example.com"): unexpected character (at "example.com"))"},
      {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.00", R"(ParseAddr("1.2.3.00"): IPv4 field has octet with leading zero)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"256.0.0.1", R"(ParseAddr("256.0.0.1"): IPv4 field has value >255)"},
      {"1.2..3", R"(ParseAddr("1.2..3"): IPv4 field must have at least one digit (at ".3"))"},
      {"1.2.3.x", R"(ParseAddr("1.2.3.x"): unexpected character (at "x"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%eth0", R"(ParseAddr("fe80::1%eth0"): IPv6 zones are not accepted)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2:3:4:5:6:7::8",
       R"(ParseAddr("1:2:3:4:5:6:7::8"): the :: must expand to at least one field of zeros)"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {"::ffff:01.2.3.4",
       R"(ParseAddr("::ffff:01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.4::", R"(ParseAddr("1.2.3.4::"): unexpected character (at "::"))"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
  };
  for (const Case& c : cases) {
    auto ip = IPAddr::Parse(c.in);
    // The message reads the parsed value, which is fine because it is evaluated only when the
    // parse unexpectedly succeeded.
    ASSERT_FALSE(ip) << c.in << " parsed as " << ip->String();
    EXPECT_EQ(ip.error().text(), c.err);
  }
}

TEST(IPAddr, MapsAndUnmaps) {
  // Both hold the same four IPv4 bytes. Unmap and To6 convert between the two forms and leave an
  // address that is already in the target form unchanged.
  const IPAddr mapped = MustIP("::ffff:100.83.0.2");
  const IPAddr v4 = MustIP("100.83.0.2");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_NE(mapped, v4) << "a mapped address stays IPv6 until unmapped";
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.To6(), mapped);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(mapped.To6(), mapped);
  EXPECT_EQ(mapped.bytes4(), v4.bytes4());
  EXPECT_EQ(v4.bytes16(), mapped.bytes16());
  // The low four bytes look like an IPv4 address, but without the ffff group before them the
  // address is not a mapped one.
  EXPECT_FALSE(MustIP("::1.2.3.4").Is4In6());
  EXPECT_EQ(v4.BitLen(), 32);
  EXPECT_EQ(mapped.BitLen(), 128);
  EXPECT_EQ(IPAddr().BitLen(), 0);
  EXPECT_LT(v4, mapped) << "IPv4 sorts before IPv6";
}

TEST(IPAddr, ClassifiesAsGoDoes) {
  // l: loopback, p: private, k: link-local unicast, m: multicast,
  // c: CGNAT, u: unspecified, g: global unicast.
  struct Case {
    // The letters must stand in the order of the checks in the loop below, so a private global
    // address is "pg" and not "gp".
    std::string_view ip, flags;
  };
  const Case cases[] = {
      {"127.0.0.1", "l"},
      {"127.255.0.9", "l"},
      {"::1", "l"},
      {"::ffff:127.0.0.1", "l"},
      {"10.1.2.3", "pg"},
      {"172.16.0.1", "pg"},
      {"172.31.255.255", "pg"},
      {"172.32.0.1", "g"},
      {"192.168.1.1", "pg"},
      {"::ffff:10.0.0.1", "pg"},
      {"fd52:4c50::1", "pg"},
      {"fc00::1", "pg"},
      {"fe00::1", "g"},
      {"fe80::1", "k"},
      {"febf::1", "k"},
      {"169.254.1.1", "k"},
      {"224.0.0.251", "m"},
      {"ff02::fb", "m"},
      {"100.64.0.1", "cg"},
      {"100.83.0.2", "cg"},
      {"100.127.255.255", "cg"},
      {"100.128.0.0", "g"},
      {"100.63.255.255", "g"},
      {"0.0.0.0", "u"},
      {"::", "u"},
      {"::ffff:0.0.0.0", ""},
      {"255.255.255.255", ""},
      {"8.8.8.8", "g"},
      {"2001:db8::1", "g"},
  };
  for (const Case& c : cases) {
    const IPAddr ip = MustIP(c.ip);
    std::string got;
    if (ip.IsLoopback()) got += 'l';
    if (ip.IsPrivate()) got += 'p';
    if (ip.IsLinkLocalUnicast()) got += 'k';
    if (ip.IsMulticast()) got += 'm';
    if (ip.IsCGNAT()) got += 'c';
    if (ip.IsUnspecified()) got += 'u';
    if (ip.IsGlobalUnicast()) got += 'g';
    EXPECT_EQ(got, c.flags) << c.ip;
  }
  const IPAddr zero;
  EXPECT_FALSE(zero.IsValid() || zero.IsLoopback() || zero.IsPrivate() || zero.IsUnspecified() ||
               zero.IsGlobalUnicast() || zero.IsCGNAT());
}

TEST(Prefix, ParsesMasksAndContains) {
  const Prefix net = Prefix::Parse("100.83.0.0/24").value();
  EXPECT_EQ(net.String(), "100.83.0.0/24");
  EXPECT_TRUE(net.Contains(MustIP("100.83.0.2")));
  EXPECT_TRUE(net.Contains(MustIP("100.83.0.255")));
  EXPECT_FALSE(net.Contains(MustIP("100.83.1.2")));
  EXPECT_FALSE(net.Contains(MustIP("::ffff:100.83.0.2"))) << "families differ";
  EXPECT_FALSE(net.Contains(IPAddr()));

  const Prefix host_bits = Prefix::Parse("100.83.0.7/24").value();
  EXPECT_EQ(host_bits.String(), "100.83.0.7/24") << "kept as given";
  EXPECT_EQ(host_bits.Masked().String(), "100.83.0.0/24");
  EXPECT_TRUE(host_bits.Contains(MustIP("100.83.0.9")));

  const Prefix probe = Prefix::Parse("fd52:4c50::/32").value();
  EXPECT_TRUE(probe.Contains(MustIP("fd52:4c50:1234:5678:9abc:def0:1:2")));
  EXPECT_FALSE(probe.Contains(MustIP("fd52:4c59::1")));
  // Bit 33 is the top bit of the third group, so ffff is cut to 8000 and the groups after it
  // become zero.
  EXPECT_EQ(Prefix::Parse("fd52:4c50:ffff::1/33").value().Masked().String(), "fd52:4c50:8000::/33");
  // The two ends of the range: a length of 0 compares no bits, so an unrelated address matches,
  // and 32 compares the full address, so a difference in the last bits is enough to fail.
  EXPECT_EQ(Prefix(MustIP("10.1.2.3"), 0).Masked().String(), "0.0.0.0/0");
  EXPECT_TRUE(Prefix(MustIP("10.1.2.3"), 0).Contains(MustIP("203.0.113.9")));
  EXPECT_TRUE(Prefix(MustIP("10.1.2.3"), 32).Contains(MustIP("10.1.2.3")));
  EXPECT_FALSE(Prefix(MustIP("10.1.2.3"), 32).Contains(MustIP("10.1.2.4")));

  EXPECT_FALSE(Prefix().IsValid());
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  // The constructor accepts a length that is too long for the family; the caller learns of it from
  // IsValid.
  EXPECT_FALSE(Prefix(MustIP("10.0.0.0"), 33).IsValid());

  struct Case {
    std::string_view in, err;
  };
  // The length must be plain decimal digits without a sign or a leading zero, and its limit
  // depends on the family: 32 or 128. A bad address part carries the address parser's own message
  // inside the prefix message.
  const Case errors[] = {
      {"100.83.0.0", R"(netip.ParsePrefix("100.83.0.0"): no '/')"},
      {"100.83.0.0/33", R"(netip.ParsePrefix("100.83.0.0/33"): prefix length out of range)"},
      {"::/129", R"(netip.ParsePrefix("::/129"): prefix length out of range)"},
      {"100.83.0.0/024", R"(netip.ParsePrefix("100.83.0.0/024"): bad bits after slash: "024")"},
      {"100.83.0.0/+8", R"(netip.ParsePrefix("100.83.0.0/+8"): bad bits after slash: "+8")"},
      {"100.83.0.0/", R"(netip.ParsePrefix("100.83.0.0/"): bad bits after slash: "")"},
      {"1.2.3/24", R"(netip.ParsePrefix("1.2.3/24"): ParseAddr("1.2.3"): IPv4 address too short)"},
  };
  for (const Case& c : errors) {
    auto p = Prefix::Parse(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().text(), c.err);
  }
}

TEST(AddrPort, ParsesPrintsAndRefuses) {
  for (std::string_view s :
       {"100.83.0.2:51820", "[fd52:4c50::1]:51820", "[::ffff:1.2.3.4]:80", "0.0.0.0:0"}) {
    auto ap = AddrPort::Parse(s);
    ASSERT_TRUE(ap) << s << ": " << ap.error().text();
    EXPECT_EQ(ap->String(), s);
  }
  // Leading zeros are accepted in a port, though octets and prefix lengths refuse them.
  EXPECT_EQ(AddrPort::Parse("1.2.3.4:0080").value().port(), 80);
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");

  struct Case {
    std::string_view in, err;
  };
  // The port is what follows the last colon, so "::1:80" is read as address ::1 with port 80 and
  // then refused for its missing brackets. 65536 is one more than 16 bits can hold. A bad address
  // passes on the address parser's message without a prefix.
  const Case cases[] = {
      {"1.2.3.4", "not an ip:port"},
      {":80", "no IP"},
      {"1.2.3.4:", "no port"},
      {"[::1:80", "missing ]"},
      {"1.2.3.4:65536", R"(invalid port "65536" parsing "1.2.3.4:65536")"},
      {"1.2.3.4:-1", R"(invalid port "-1" parsing "1.2.3.4:-1")"},
      {"[1.2.3.4]:80",
       R"(invalid ip:port "[1.2.3.4]:80", square brackets can only be used with IPv6 addresses)"},
      {"::1:80",
       R"(invalid ip:port "::1:80", IPv6 addresses must be surrounded by square brackets)"},
      {"01.2.3.4:80", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
  };
  for (const Case& c : cases) {
    auto ap = AddrPort::Parse(c.in);
    ASSERT_FALSE(ap) << c.in;
    EXPECT_EQ(ap.error().text(), c.err);
  }
}

TEST(AddrPort, RoundTripsThroughSocketAddresses) {
  for (std::string_view s : {"100.83.0.2:51820", "[fd52:4c50::1]:443", "[::ffff:1.2.3.4]:80"}) {
    const AddrPort ap = AddrPort::Parse(s).value();
    // Left uninitialized, so ToSockaddr must itself write whatever FromSockaddr reads. The
    // returned length depends on the family, and the mapped address travels as AF_INET6, which is
    // why it comes back still mapped.
    sockaddr_storage ss;
    const unsigned len = ap.ToSockaddr(&ss);
    EXPECT_EQ(len, ap.ip().Is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(ss.ss_family, ap.ip().Is4() ? AF_INET : AF_INET6);
    auto back = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, ap);
  }
  // Filled in by hand, because a byte-order mistake made in both directions would cancel out in
  // the round trip above. The octets 100, 83, 0 and 2 are 0x64, 0x53, 0x00 and 0x02, and both
  // fields are stored in network order.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(51820);
  sin.sin_addr.s_addr = htonl(0x64530002);  // 100.83.0.2
  EXPECT_EQ(
      AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&sin), sizeof sin).value().String(),
      "100.83.0.2:51820");
  // The family is right, but four bytes cannot hold a sockaddr_in, so the length has to be checked
  // as well.
  EXPECT_FALSE(AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&sin), 4));

  // Here the length covers the whole structure and the family alone is the reason to refuse.
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  EXPECT_FALSE(AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&sun), sizeof sun));
}

TEST(HostPort, SplitsAndJoinsAsGoDoes) {
  struct Ok {
    std::string_view in, host, port;
  };
  // Splitting looks at the text and not at its meaning: host and port may each be empty, and
  // brackets are removed from the host without asking for an address inside them.
  const Ok oks[] = {
      {"example.com:443", "example.com", "443"},
      {"[fd52:4c50::1]:51820", "fd52:4c50::1", "51820"},
      {"100.83.0.2:0", "100.83.0.2", "0"},
      {":80", "", "80"},
      {"host:", "host", ""},
      {"[]:80", "", "80"},
  };
  for (const Ok& c : oks) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->first, c.host) << c.in;
    EXPECT_EQ(r->second, c.port) << c.in;
  }
  struct Bad {
    std::string_view in, err;
  };
  // Empty input is the one row whose message lacks the "address ...:" part. After a closing
  // bracket a colon must follow at once, so "[::1]x:80" counts as having no port, and a second
  // colon after it is one too many.
  const Bad bads[] = {
      {"example.com", "address example.com: missing port in address"},
      {"", "missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
  };
  for (const Bad& c : bads) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.err);
  }
  // The colons in the host bring the brackets back, so the result can be split again.
  EXPECT_EQ(JoinHostPort("fd52:4c50::1", "51820"), "[fd52:4c50::1]:51820");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
}

}  // namespace
}  // namespace base
