// STUN header, attribute walk and address attributes.
#include "stun/message.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace stun {

namespace {

constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXORMappedAddress = 0x0020;
constexpr uint8_t kFamilyIPv4 = 1;
constexpr uint8_t kFamilyIPv6 = 2;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Reads the family from byte 1, the port from bytes 2-3 and the address from byte 4 on; byte 0 is
// not examined. id affects the result only for an xored IPv6 address.
base::Result<base::AddrPort> parseAddress(std::span<const uint8_t> v, bool xored,
                                          const TransactionID& id) {
  if (v.size() < 4) return base::Failf("stun: address attribute is shorter than its own header");
  uint8_t family = v[1];
  if (family != kFamilyIPv4 && family != kFamilyIPv6) {
    return base::Failf("stun: address family {:#04x} is neither IPv4 nor IPv6", family);
  }
  size_t want = family == kFamilyIPv4 ? 4 : 16;
  // The size check above keeps this subtraction from wrapping. Bytes beyond the wanted 4 or 16 are
  // tolerated and ignored.
  if (v.size() - 4 < want) {
    return base::Failf("stun: address attribute holds {} bytes, want {} for its family",
                       v.size() - 4, want);
  }
  uint16_t port = Get16(&v[2]);
  // The mask is the cookie in network byte order followed by the 12-byte id. IPv4 uses just its
  // first four bytes.
  std::array<uint8_t, 16> mask{};
  mask[0] = kMagicCookie >> 24;
  mask[1] = (kMagicCookie >> 16) & 0xff;
  mask[2] = (kMagicCookie >> 8) & 0xff;
  mask[3] = kMagicCookie & 0xff;
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  // The port is masked with the cookie's upper half: 0x83bb on the wire becomes 0x83bb ^ 0x2112 =
  // 0xa2a9, port 41641.
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  if (family == kFamilyIPv4) {
    std::array<uint8_t, 4> a;
    for (size_t i = 0; i < 4; ++i) a[i] = v[4 + i] ^ (xored ? mask[i] : 0);
    return base::AddrPort(base::IPAddr::V4(a), port);
  }
  std::array<uint8_t, 16> a;
  for (size_t i = 0; i < 16; ++i) a[i] = v[4 + i] ^ (xored ? mask[i] : 0);
  return base::AddrPort(base::IPAddr::V6(a), port);
}

}  // namespace

std::array<uint8_t, kHeaderSize> MarshalRequest(const TransactionID& id) {
  std::array<uint8_t, kHeaderSize> b{};
  b[0] = kBindingRequest >> 8;
  b[1] = kBindingRequest & 0xff;
  b[4] = kMagicCookie >> 24;
  b[5] = (kMagicCookie >> 16) & 0xff;
  b[6] = (kMagicCookie >> 8) & 0xff;
  b[7] = kMagicCookie & 0xff;
  std::copy(id.begin(), id.end(), b.begin() + 8);
  return b;
}

// Starts from the request header for the same id, overwrites the type, appends the one attribute
// and patches the length last.
std::vector<uint8_t> MarshalBindingSuccess(const TransactionID& id, const base::AddrPort& mapped) {
  auto head = MarshalRequest(id);
  std::vector<uint8_t> b(head.begin(), head.end());
  b[0] = kBindingSuccess >> 8;
  b[1] = kBindingSuccess & 0xff;
  bool v4 = mapped.ip().Is4();
  std::vector<uint8_t> addr = v4 ? std::vector<uint8_t>(4) : std::vector<uint8_t>(16);
  if (v4) {
    auto ip = mapped.ip().bytes4();
    std::copy(ip.begin(), ip.end(), addr.begin());
  } else {
    auto ip = mapped.ip().bytes16();
    std::copy(ip.begin(), ip.end(), addr.begin());
  }
  // Bytes 4-7 of b are the cookie, so this applies the same mask that parseAddress removes; IPv6
  // bytes 4-15 take id bytes 0-11.
  for (size_t i = 0; i < addr.size(); ++i) addr[i] ^= i < 4 ? b[4 + i] : id[i - 4];
  uint16_t port = mapped.port() ^ static_cast<uint16_t>(kMagicCookie >> 16);
  uint16_t vlen = static_cast<uint16_t>(4 + addr.size());
  b.insert(b.end(), {uint8_t(kAttrXORMappedAddress >> 8), uint8_t(kAttrXORMappedAddress & 0xff),
                     uint8_t(vlen >> 8), uint8_t(vlen & 0xff), 0, v4 ? kFamilyIPv4 : kFamilyIPv6,
                     uint8_t(port >> 8), uint8_t(port & 0xff)});
  b.insert(b.end(), addr.begin(), addr.end());
  // The length counts the attribute's 4-byte header too: 12 for IPv4, 24 for IPv6. Both fit one
  // byte, so b[2] stays zero, and both are multiples of 4, so no padding is needed.
  b[3] = static_cast<uint8_t>(vlen + 4);
  return b;
}

base::Result<TransactionID> NewTransactionID() {
  TransactionID id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return base::Fail(base::Wrap(base::Error(buf), "stun: draw a transaction id"));
  }
  return id;
}

bool IsMessage(std::span<const uint8_t> d) {
  return d.size() >= kHeaderSize && d[0] < 64 && Get32(&d[4]) == kMagicCookie;
}

// Neither the message type nor the transaction id is judged here; both are handed back in the
// Message for the caller to check.
base::Result<Message> Parse(std::span<const uint8_t> d) {
  if (!IsMessage(d)) return base::Failf("stun: not a STUN message ({} bytes)", d.size());
  size_t length = Get16(&d[2]);
  if (length % 4 != 0) return base::Failf("stun: message length {} is not a multiple of 4", length);
  if (d.size() - kHeaderSize < length) {
    return base::Failf("stun: message declares {} bytes of attributes but the datagram holds {}",
                       length, d.size() - kHeaderSize);
  }
  Message m;
  m.Type = Get16(&d[0]);
  std::copy(d.begin() + 8, d.begin() + 20, m.TransactionID.begin());

  // The two kinds are collected separately so that the xored one wins wherever it stands; a
  // repeated attribute replaces the earlier value.
  std::optional<base::AddrPort> plain, xored;
  auto attrs = d.subspan(kHeaderSize, length);
  size_t at = 0;
  while (attrs.size() - at >= 4) {
    uint16_t type = Get16(&attrs[at]);
    size_t vlen = Get16(&attrs[at + 2]);
    size_t left = attrs.size() - at - 4;
    // Must precede subspan, which has undefined behaviour when asked for more than is left.
    if (vlen > left) {
      return base::Failf("stun: attribute {:#06x} declares {} bytes with {} left in the message",
                         type, vlen, left);
    }
    auto value = attrs.subspan(at + 4, vlen);
    if (type == kAttrMappedAddress) {
      auto a = parseAddress(value, false, m.TransactionID);
      if (!a) return std::unexpected(a.error());
      plain = *a;
    } else if (type == kAttrXORMappedAddress) {
      auto a = parseAddress(value, true, m.TransactionID);
      if (!a) return std::unexpected(a.error());
      xored = *a;
    }
    // The declared length leaves out the padding, so it is rounded up: a 3-byte value advances at
    // by 4 + 4 = 8.
    at += 4 + (vlen + 3) / 4 * 4;
    if (at > attrs.size()) break;  // padding of the last attribute may be cut
  }
  if (xored) {
    m.MappedAddress = *xored;
  } else if (plain) {
    m.MappedAddress = *plain;
  }
  return m;
}

}  // namespace stun
