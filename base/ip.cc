// IP addresses, address-and-port pairs and prefixes: parsing and printing
// as Go's net/netip does, classification, socket address conversion, and
// Go's net.SplitHostPort / JoinHostPort.
#include "base/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/text.h"

namespace base {

namespace {

// Go's parseAddrError text.
std::unexpected<Error> AddrError(std::string_view in, std::string_view msg,
                                 std::string_view at = {}) {
  if (!at.empty()) return Failf("ParseAddr({}): {} (at {})", Quote(in), msg, Quote(at));
  return Failf("ParseAddr({}): {}", Quote(in), msg);
}

// Dotted IPv4 in in[off, end) into out[0..3]: no leading zeros, no missing
// or extra fields.
Status ParseV4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
  // Only this window is scanned, but errors quote the whole of `in`, so a bad tail in
  // "::ffff:1.2.3.x" is reported against the full address.
  const std::string_view s = in.substr(off, end - off);
  int val = 0, pos = 0, dig_len = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (dig_len == 1 && val == 0) return AddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++dig_len;
      // Testing after each digit keeps val at 2559 or less (255 * 10 + 9), so a long digit run
      // cannot overflow the int.
      if (val > 255) return AddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // The i == 0 test must come first, since s[i - 1] would otherwise read before the start.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return AddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return AddrError(in, "IPv4 address too long");
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return AddrError(in, "unexpected character", s.substr(i));
    }
  }
  // pos counts the dots seen, so empty text and "1.2.3" both stop here. The fourth field has no
  // dot after it to store it, so it is written below.
  if (pos < 3) return AddrError(in, "IPv4 address too short");
  out[3] = static_cast<uint8_t>(val);
  return Ok();
}

// Groups are packed into ip from the left while s shrinks to the unread tail. The byte position of
// "::" is remembered, and at the end the bytes after it are slid to the right edge. For "fe80::1",
// ellipsis is 2 and i ends at 4, so bytes 2 and 3 move to 14 and 15 and the gap is zeroed.
Result<IPAddr> ParseV6(std::string_view in) {
  std::string_view s = in;
  if (const size_t z = s.find('%'); z != std::string_view::npos) {
    if (z + 1 == s.size()) return AddrError(in, "zone must be a non-empty string");
    // An address value here has no zone; a scoped address names an interface
    // only a socket call can use.
    return AddrError(in, "IPv6 zones are not accepted");
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // where "::" stands, in bytes
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // A bare "::" is the all-zero address; the loop below would reject the empty rest as a group
    // without digits.
    if (s.empty()) return IPAddr::V6(ip);
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'A' + 10);
      } else {
        break;
      }
      // off is the index of the digit just added, so the fifth digit fails here, long before acc
      // could overflow 32 bits.
      if (off > 3) return AddrError(in, "each group must have 4 or less digits", s);
      if (acc > 0xFFFF) return AddrError(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0)
      return AddrError(in, "each colon-separated field must have at least one digit", s);

    if (off < s.size() && s[off] == '.') {
      // Without "::" the dotted part must fill bytes 12 to 15 directly. With "::" it may be parsed
      // at a lower position, because the shift at the end moves it there.
      if (ellipsis < 0 && i != 12) {
        return AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address",
                         s);
      }
      if (i + 4 > 16) {
        return AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      // s has not advanced past the digits read as hex, so the same text is read again as decimal.
      // As s is a suffix of in, the size difference is its offset.
      if (auto st = ParseV4Fields(in, in.size() - s.size(), in.size(), &ip[static_cast<size_t>(i)]);
          !st) {
        return Fail(st.error());
      }
      s = {};
      i += 4;
      break;
    }

    // Groups are stored high byte first, the network order that String6 and the socket conversions
    // rely on.
    ip[static_cast<size_t>(i)] = static_cast<uint8_t>(acc >> 8);
    ip[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return AddrError(in, "unexpected character, want colon", s);
    // This rejects a single trailing colon as in "1:", and also guarantees that s[0] exists after
    // the colon is removed.
    if (s.size() == 1) return AddrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return AddrError(in, "multiple :: in address", s);
      ellipsis = i;
      s.remove_prefix(1);
      // The text may end in "::", as in "fe80::"; going round again would demand another group.
      if (s.empty()) break;
    }
  }
  // Text is left over only when 16 bytes are full, as with a ninth group.
  if (!s.empty()) return AddrError(in, "trailing garbage after address", s);
  if (i < 16) {
    if (ellipsis < 0) return AddrError(in, "address string too short");
    const int n = 16 - i;
    // Source and target ranges can overlap, so the copy runs from the highest byte down; going
    // upward could overwrite bytes not yet moved.
    for (int j = i - 1; j >= ellipsis; --j)
      ip[static_cast<size_t>(j + n)] = ip[static_cast<size_t>(j)];
    // The moved bytes still hold their old values at their first position, so the gap has to be
    // cleared.
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[static_cast<size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    // Eight written groups leave "::" nothing to stand for, as in "1:2:3:4::5:6:7:8".
    return AddrError(in, "the :: must expand to at least one field of zeros");
  }
  return IPAddr::V6(ip);
}

void AppendDecimal(std::string& out, uint8_t x) {
  if (x >= 100) out += static_cast<char>('0' + x / 100);
  // The test is on x and not on the tens digit, so 105 keeps its inner zero.
  if (x >= 10) out += static_cast<char>('0' + x / 10 % 10);
  out += static_cast<char>('0' + x % 10);
}

std::string String4(const std::array<uint8_t, 4>& b) {
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    AppendDecimal(out, b[i]);
  }
  return out;
}

// RFC 5952: lower-case hex without leading zeros, the first longest run of
// two or more zero groups as "::", a single zero group kept.
std::string String6(const std::array<uint8_t, 16>& b) {
  const auto group = [&](int i) {
    return static_cast<uint16_t>(b[static_cast<size_t>(2 * i)] << 8 |
                                 b[static_cast<size_t>(2 * i + 1)]);
  };
  // With no run found the length is 0 and zero_start stays -1, which the printing loop never
  // matches.
  int zero_start = -1, zero_end = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && group(j) == 0) ++j;
    // The strict comparison keeps the first of two equal runs: 1:0:0:2:0:0:3:4 prints as
    // "1::2:0:0:3:4". Starting again inside a run only gives a shorter one, so it never replaces
    // the whole.
    if (j - i >= 2 && j - i > zero_end - zero_start) {
      zero_start = i;
      zero_end = j;
    }
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out += "::";
      // Jump to the group after the run, which is printed below without a colon since "::" already
      // separates it. A run that reaches the end has no such group, and group(8) would read past
      // the array.
      i = zero_end;
      if (i >= 8) break;
    } else if (i > 0) {
      out += ':';
    }
    out += fmt::format("{:x}", group(i));
  }
  return out;
}

bool AllDigits(std::string_view s) {
  // Empty text is not a number; the port and prefix length parsers depend on this.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// --- IPAddr ---

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }

IPAddr IPAddr::V4(std::array<uint8_t, 4> b) {
  IPAddr ip;
  ip.family_ = 4;
  // The other twelve bytes stay zero, which the defaulted comparison needs, as it compares all
  // sixteen.
  std::memcpy(ip.b_.data(), b.data(), 4);
  return ip;
}

IPAddr IPAddr::V6(std::array<uint8_t, 16> b) {
  IPAddr ip;
  ip.family_ = 6;
  ip.b_ = b;
  return ip;
}

Result<IPAddr> IPAddr::Parse(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      std::array<uint8_t, 4> f{};
      if (auto st = ParseV4Fields(s, 0, s.size(), f.data()); !st) return Fail(st.error());
      return V4(f);
    }
    if (c == ':') return ParseV6(s);
    if (c == '%') return AddrError(s, "missing IPv6 address");
  }
  return AddrError(s, "unable to parse IP");
}

bool IPAddr::Is4In6() const {
  if (!Is6()) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xFF && b_[11] == 0xFF;
}

IPAddr IPAddr::Unmap() const { return Is4In6() ? V4(b_[12], b_[13], b_[14], b_[15]) : *this; }

IPAddr IPAddr::To6() const { return Is4() ? V6(bytes16()) : *this; }

std::array<uint8_t, 4> IPAddr::bytes4() const {
  if (Is4()) return {b_[0], b_[1], b_[2], b_[3]};
  if (Is4In6()) return {b_[12], b_[13], b_[14], b_[15]};
  return {};
}

std::array<uint8_t, 16> IPAddr::bytes16() const {
  // The invalid address also takes this path and gives sixteen zeros, which look like "::".
  if (!Is4()) return b_;
  std::array<uint8_t, 16> out{};
  out[10] = out[11] = 0xFF;
  std::memcpy(out.data() + 12, b_.data(), 4);
  return out;
}

// Classification follows Go's netip: an IPv4-mapped address is classified
// as the IPv4 address inside it.
bool IPAddr::IsUnspecified() const {
  if (Is4()) return bytes4() == std::array<uint8_t, 4>{};
  return Is6() && b_ == std::array<uint8_t, 16>{};
}

bool IPAddr::IsLoopback() const {
  const IPAddr ip = Unmap();
  if (ip.Is4()) return ip.b_[0] == 127;
  if (ip.Is6()) {
    std::array<uint8_t, 16> one{};
    one[15] = 1;
    return ip.b_ == one;
  }
  return false;
}

bool IPAddr::IsLinkLocalUnicast() const {
  const IPAddr ip = Unmap();
  if (ip.Is4()) return ip.b_[0] == 169 && ip.b_[1] == 254;
  // The mask 0xC0 keeps the top two bits of the second byte, making this a /10: fe80 to febf.
  if (ip.Is6()) return ip.b_[0] == 0xFE && (ip.b_[1] & 0xC0) == 0x80;
  return false;
}

bool IPAddr::IsPrivate() const {
  const IPAddr ip = Unmap();
  if (ip.Is4()) {
    // The mask 0xF0 makes 172.16 a /12, so second octets 16 to 31 match and 32 does not.
    return ip.b_[0] == 10 || (ip.b_[0] == 172 && (ip.b_[1] & 0xF0) == 16) ||
           (ip.b_[0] == 192 && ip.b_[1] == 168);
  }
  if (ip.Is6()) return (ip.b_[0] & 0xFE) == 0xFC;
  return false;
}

bool IPAddr::IsCGNAT() const {
  const IPAddr ip = Unmap();
  // The second octet runs from 64 to 127. IsPrivate does not cover this range.
  return ip.Is4() && ip.b_[0] == 100 && (ip.b_[1] & 0xC0) == 64;
}

bool IPAddr::IsMulticast() const {
  const IPAddr ip = Unmap();
  if (ip.Is4()) return (ip.b_[0] & 0xF0) == 0xE0;
  if (ip.Is6()) return ip.b_[0] == 0xFF;
  return false;
}

bool IPAddr::IsGlobalUnicast() const {
  // The invalid address has to be refused first: it fails every test below, and the negations
  // would turn that into true.
  if (!IsValid()) return false;
  const IPAddr ip = Unmap();
  if (ip.Is4() && (ip.IsUnspecified() || ip == V4(255, 255, 255, 255))) return false;
  return !(ip.Is6() && ip.IsUnspecified()) && !ip.IsLoopback() && !ip.IsMulticast() &&
         !ip.IsLinkLocalUnicast();
}

std::string IPAddr::String() const {
  if (Is4()) return String4(bytes4());
  // String6 would print the same bytes as hex groups, "::ffff:102:304" for 1.2.3.4.
  if (Is4In6()) return "::ffff:" + String4(bytes4());
  if (Is6()) return String6(b_);
  return "invalid IP";
}

// --- AddrPort ---

Result<AddrPort> AddrPort::Parse(std::string_view s) {
  // The last colon is the separator, since an IPv6 address holds colons itself. "::1:80" splits
  // into "::1" and "80" and is refused further down for its missing brackets.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Failf("not an ip:port");
  std::string_view ip = s.substr(0, colon);
  const std::string_view port = s.substr(colon + 1);
  if (ip.empty()) return Failf("no IP");
  if (port.empty()) return Failf("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Failf("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  // strconv.ParseUint(port, 10, 16): digits only, leading zeros allowed.
  uint32_t p = 0;
  bool ok = AllDigits(port);
  for (size_t i = 0; ok && i < port.size(); ++i) {
    p = p * 10 + static_cast<uint32_t>(port[i] - '0');
    // Stopping at the first value over 65535 keeps p from wrapping on a long port text.
    if (p > 0xFFFF) ok = false;
  }
  if (!ok) return Failf("invalid port {} parsing {}", Quote(port), Quote(s));
  auto addr = IPAddr::Parse(ip);
  if (!addr) return Fail(addr.error());
  // An IPv4-mapped address counts as IPv6 here, so it needs the brackets, and String prints it
  // with them.
  if (v6 && addr->Is4()) {
    return Failf("invalid ip:port {}, square brackets can only be used with IPv6 addresses",
                 Quote(s));
  }
  if (!v6 && addr->Is6()) {
    return Failf("invalid ip:port {}, IPv6 addresses must be surrounded by square brackets",
                 Quote(s));
  }
  return AddrPort(*addr, static_cast<uint16_t>(p));
}

std::string AddrPort::String() const {
  if (ip_.Is4()) return fmt::format("{}:{}", ip_.String(), port_);
  if (ip_.Is6()) return fmt::format("[{}]:{}", ip_.String(), port_);
  return "invalid AddrPort";
}

unsigned AddrPort::ToSockaddr(sockaddr_storage* out) const {
  // Fields not set below, such as the IPv6 flow label and scope id, are thus zero.
  std::memset(out, 0, sizeof *out);
  if (ip_.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port_);
    const auto b = ip_.bytes4();
    // Unlike the port, the address bytes are already in network order and are copied without
    // swapping.
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (ip_.Is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port_);
    const auto b = ip_.bytes16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    return sizeof(sockaddr_in6);
  }
  // A length of 0 means there was no valid address to write.
  return 0;
}

Result<AddrPort> AddrPort::FromSockaddr(const sockaddr* sa, unsigned len) {
  // The length is tested before sa_family is read, and again for the full structure of each
  // family.
  if (sa == nullptr || len < sizeof(sa_family_t)) return Failf("socket address too short");
  if (sa->sa_family == AF_INET) {
    if (len < sizeof(sockaddr_in)) return Failf("socket address too short for IPv4");
    sockaddr_in sin;
    // Copying into a local avoids any need for sa to be aligned for sockaddr_in.
    std::memcpy(&sin, sa, sizeof sin);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return AddrPort(IPAddr::V4(b), ntohs(sin.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    if (len < sizeof(sockaddr_in6)) return Failf("socket address too short for IPv6");
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    // The scope id is dropped, so a link-local peer loses its interface. A mapped IPv4 peer stays
    // IPv6 until the caller unmaps it.
    return AddrPort(IPAddr::V6(b), ntohs(sin6.sin6_port));
  }
  return Failf("unsupported address family {}", static_cast<int>(sa->sa_family));
}

// --- Prefix ---

Result<Prefix> Prefix::Parse(std::string_view s) {
  const auto fail = [&](std::string_view why) {
    return Failf("netip.ParsePrefix({}): {}", Quote(s), why);
  };
  const size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto ip = IPAddr::Parse(s.substr(0, slash));
  if (!ip) return fail(ip.error().text());
  const std::string_view bits_text = s.substr(slash + 1);
  // No sign and no leading zeros ("/024"), unlike a plain integer parse.
  const bool leading_ok = bits_text.size() <= 1 || (bits_text[0] >= '1' && bits_text[0] <= '9');
  if (!leading_ok || !AllDigits(bits_text) || bits_text.size() > 18) {
    return fail(fmt::format("bad bits after slash: {}", Quote(bits_text)));
  }
  int64_t bits = 0;
  for (char c : bits_text) bits = bits * 10 + (c - '0');
  if (bits > ip->BitLen()) return fail("prefix length out of range");
  return Prefix(*ip, static_cast<int>(bits));
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  const int len = ip_.BitLen() / 8;
  std::array<uint8_t, 16> b{};
  if (ip_.Is4()) {
    const auto b4 = ip_.bytes4();
    std::memcpy(b.data(), b4.data(), 4);
  } else {
    b = ip_.bytes16();
  }
  for (int i = 0; i < len; ++i) {
    const int keep = bits_ - 8 * i;  // bits of this byte to keep
    if (keep >= 8) continue;
    b[static_cast<size_t>(i)] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
  if (ip_.Is4()) return Prefix(IPAddr::V4(b[0], b[1], b[2], b[3]), bits_);
  return Prefix(IPAddr::V6(b), bits_);
}

bool Prefix::Contains(const IPAddr& a) const {
  // A mapped IPv6 address never matches an IPv4 prefix; call Unmap on it first.
  if (!IsValid() || !a.IsValid() || a.BitLen() != ip_.BitLen()) return false;
  return Prefix(a, bits_).Masked().ip() == Masked().ip();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", ip_.String(), bits_);
}

// --- host and port text ---

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  const auto addr_err = [&](std::string_view why) {
    if (hostport.empty()) return Failf("{}", why);
    return Failf("address {}: {}", hostport, why);
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port is whatever follows the last colon and is not checked: "host:" gives an empty port
  // and ":80" an empty host.
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addr_err(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' before j and no ']' before k may stay
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_err("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_err(kMissingPort);
    // In "[::1]:80:90" a colon follows the bracket but is not the last one, so there are too many.
    // In "[::1]80" the last colon lies inside the brackets, so the port is missing.
    if (end + 1 != i) {
      // ']' is not followed by the last colon.
      if (hostport[end + 1] == ':') return addr_err(kTooManyColons);
      return addr_err(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // The searches below skip the one legal pair of brackets; any other bracket, even in the port,
    // is an error.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addr_err(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return addr_err("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addr_err("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Pass the host bare, as SplitHostPort returns it: "[::1]" holds a colon too and would be
  // bracketed twice.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace base
