// Token buckets for handshake messages under load.
#include "wireguard/ratelimiter.h"

#include <cstring>

#include "wireguard/constants.h"

namespace wireguard {
namespace {
// Credit is counted in nanoseconds: at 20 messages a second one message costs 50,000,000, and a
// burst of 5 caps a bucket at 250,000,000.
constexpr int64_t kPacketCost = 1'000'000'000 / kRateLimitPerSecond;
constexpr int64_t kMaxTokens = kPacketCost * kRateLimitBurst;
}  // namespace

bool RateLimiter::Allow(const base::IPAddr& source, base::SteadyTime now) {
  // Zero-filled, so the four bytes an IPv4 key leaves unused compare equal; the family byte keeps
  // the two kinds of address apart.
  std::array<uint8_t, 9> key{};
  key[0] = source.Is4() ? 4 : 6;
  if (source.Is4()) {
    auto b = source.bytes4();
    std::memcpy(key.data() + 1, b.data(), 4);
  } else {
    auto b = source.bytes16();
    std::memcpy(key.data() + 1, b.data(), 8);
  }

  std::lock_guard lk(mu_);
  if (now - last_sweep_ > std::chrono::seconds(1)) {
    // A bucket idle this long has refilled to its cap, so forgetting it and starting afresh grants
    // nothing extra.
    std::erase_if(buckets_,
                  [&](const auto& kv) { return now - kv.second.last > std::chrono::seconds(1); });
    last_sweep_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{kMaxTokens - kPacketCost, now});
  if (fresh) return true;
  Bucket& b = it->second;
  int64_t earned = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
  b.tokens = std::min(kMaxTokens, b.tokens + earned);
  b.last = now;
  if (b.tokens < kPacketCost) return false;
  b.tokens -= kPacketCost;
  return true;
}

size_t RateLimiter::Tracked() {
  std::lock_guard lk(mu_);
  return buckets_.size();
}

}  // namespace wireguard
