// IP packets for tests: IPv4 with a UDP or ICMP echo payload, with real
// checksums so a kernel takes them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace wireguard::testing {

using IPv4 = std::array<uint8_t, 4>;

// Packets are built from the inside out: UdpPacket and IcmpEcho fill in their header and data,
// checksum them and pass the result to IPv4Packet, which puts a 20-byte header with its own
// checksum in front. Multi-byte fields are written high byte first. Buffers start zeroed, and each
// checksum is computed while its own field is still zero, as the sum requires.
inline uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero: 0x61 adds 0x6100.
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // Folding repeats because a fold can carry again: 0x1ffff becomes 0x10000, then 1, and the
  // result is 0xfffe.
  return static_cast<uint16_t>(~sum);
}

inline std::vector<uint8_t> IPv4Packet(IPv4 src, IPv4 dst, uint8_t proto,
                                       const std::vector<uint8_t>& payload, uint16_t id = 1) {
  std::vector<uint8_t> p(20 + payload.size());
  // Version 4 and a header of five 32-bit words, which is 20 bytes without options.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = static_cast<uint8_t>(id >> 8);
  p[5] = static_cast<uint8_t>(id);
  p[8] = 64;
  p[9] = proto;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = src[i];
    p[16 + i] = dst[i];
  }
  // This covers the header alone, so it must follow every other header field but can precede the
  // payload copy.
  uint16_t c = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

inline std::vector<uint8_t> UdpPacket(IPv4 src, IPv4 dst, uint16_t sport, uint16_t dport,
                                      std::string_view data, uint16_t id = 1) {
  std::vector<uint8_t> u(8 + data.size());
  u[0] = static_cast<uint8_t>(sport >> 8);
  u[1] = static_cast<uint8_t>(sport);
  u[2] = static_cast<uint8_t>(dport >> 8);
  u[3] = static_cast<uint8_t>(dport);
  u[4] = static_cast<uint8_t>(u.size() >> 8);
  u[5] = static_cast<uint8_t>(u.size());
  std::copy(data.begin(), data.end(), u.begin() + 8);
  // Pseudo-header sum.
  uint32_t sum = 0;
  for (int i = 0; i < 4; i += 2) {
    sum += uint32_t{src[i]} << 8 | src[i + 1];
    sum += uint32_t{dst[i]} << 8 | dst[i + 1];
  }
  sum += 17 + static_cast<uint32_t>(u.size());
  uint16_t c = Checksum(u.data(), u.size(), sum);
  // In UDP over IPv4 a zero field means no checksum, so a computed zero is sent as 0xffff, its
  // equal in ones' complement.
  if (c == 0) c = 0xffff;
  u[6] = static_cast<uint8_t>(c >> 8);
  u[7] = static_cast<uint8_t>(c);
  return IPv4Packet(src, dst, 17, u, id);
}

inline std::vector<uint8_t> IcmpEcho(IPv4 src, IPv4 dst, uint16_t id, uint16_t seq,
                                     std::string_view data) {
  std::vector<uint8_t> m(8 + data.size());
  m[0] = 8;  // echo request
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  std::copy(data.begin(), data.end(), m.begin() + 8);
  // ICMP over IPv4 has no pseudo-header, so the sum starts from zero.
  uint16_t c = Checksum(m.data(), m.size());
  m[2] = static_cast<uint8_t>(c >> 8);
  m[3] = static_cast<uint8_t>(c);
  return IPv4Packet(src, dst, 1, m, seq);
}

// The UDP payload of an IPv4 UDP packet ("" when it is not one).
inline std::string UdpPayload(const std::vector<uint8_t>& p) {
  // The shortest acceptable packet is 20 bytes of IP header plus 8 of UDP. With a first byte of
  // 0x45 the payload starts at 5 * 4 + 8 = 28.
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return "";
  size_t ihl = size_t{p[0] & 15u} * 4;
  return std::string(p.begin() + static_cast<long>(ihl) + 8, p.end());
}

}  // namespace wireguard::testing
