// Test helper: a reproducible byte pattern to send, and a reader that takes
// a connection's stream to its end, for the bulk and half-close tests.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "netio/conn.h"

namespace netstack::testing {

// n pseudo-random bytes from seed (xorshift), the same for the same seed.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return v;
}

// Everything c delivers until the end of its stream (or its first error,
// which fails the test).
inline std::vector<uint8_t> ReadToEnd(netio::Conn& c) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = c.Read(buf.data(), buf.size());
    EXPECT_TRUE(n) << n.error().text();
    if (!n || *n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + long(*n));
  }
}

}  // namespace netstack::testing
