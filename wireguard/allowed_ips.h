// Allowed-IP routing: which peer an outgoing packet goes to (longest
// matching prefix of its destination), and whether an incoming packet's
// source belongs to the peer it came from.
//
// A prefix belongs to one peer at a time; inserting it for another moves it.
// Prefixes of any length work; the table keeps one hash map per prefix
// length in use, so a lookup costs one probe per distinct length (one for a
// table of /32s). Locks internally: lookups share a reader lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/ip.h"

namespace wireguard {

// The source and destination of an IPv4 or IPv6 packet; nullopt when the
// packet is too short or of another version.
std::optional<base::IPAddr> PacketSource(const uint8_t* packet, size_t len);
std::optional<base::IPAddr> PacketDestination(const uint8_t* packet, size_t len);

template <class V>
class AllowedIPs {
 public:
  // The prefix's host bits are ignored.
  void Insert(const base::Prefix& p, V v) {
    std::unique_lock lk(mu_);
    Family(p.ip())[p.bits()][Key(p.ip(), p.bits())] = std::move(v);
  }

  // Removes p when it belongs to v.
  void Remove(const base::Prefix& p, const V& v) {
    std::unique_lock lk(mu_);
    auto& fam = Family(p.ip());
    auto it = fam.find(p.bits());
    if (it == fam.end()) return;
    auto e = it->second.find(Key(p.ip(), p.bits()));
    if (e != it->second.end() && e->second == v) it->second.erase(e);
    if (it->second.empty()) fam.erase(it);
  }

  void RemoveByValue(const V& v) {
    std::unique_lock lk(mu_);
    for (auto* fam : {&v4_, &v6_}) {
      for (auto it = fam->begin(); it != fam->end();) {
        std::erase_if(it->second, [&](const auto& kv) { return kv.second == v; });
        it = it->second.empty() ? fam->erase(it) : std::next(it);
      }
    }
  }

  // The value of the longest prefix holding a, or V{} when none does.
  V Lookup(const base::IPAddr& a) const {
    std::shared_lock lk(mu_);
    const auto& fam = a.Is4() ? v4_ : v6_;
    for (const auto& [bits, table] : fam) {
      auto it = table.find(Key(a, bits));
      if (it != table.end()) return it->second;
    }
    return V{};
  }

  // v's prefixes, IPv4 first, longer prefixes first, then by address.
  std::vector<base::Prefix> EntriesFor(const V& v) const {
    std::shared_lock lk(mu_);
    std::vector<base::Prefix> out;
    for (const auto* fam : {&v4_, &v6_}) {
      for (const auto& [bits, table] : *fam) {
        std::vector<base::Prefix> group;
        for (const auto& [key, value] : table) {
          if (value == v) group.emplace_back(FromKey(fam == &v4_, key), bits);
        }
        std::sort(group.begin(), group.end());
        out.insert(out.end(), group.begin(), group.end());
      }
    }
    return out;
  }

 private:
  using Key16 = std::array<uint8_t, 16>;
  struct KeyHash {
    size_t operator()(const Key16& k) const {
      uint64_t a, b;
      std::memcpy(&a, k.data(), 8);
      std::memcpy(&b, k.data() + 8, 8);
      return std::hash<uint64_t>()(a ^ (b * 0x9e3779b97f4a7c15ULL));
    }
  };
  using Table = std::unordered_map<Key16, V, KeyHash>;
  using ByLength = std::map<int, Table, std::greater<int>>;

  // The address's first bits (IPv4 in the first four bytes), the rest zero.
  static Key16 Key(const base::IPAddr& a, int bits) {
    Key16 k{};
    int n;
    if (a.Is4()) {
      auto b = a.bytes4();
      std::memcpy(k.data(), b.data(), 4);
      n = 4;
    } else {
      k = a.bytes16();
      n = 16;
    }
    for (int i = 0; i < n; ++i) {
      int keep = bits - 8 * i;
      if (keep >= 8) continue;
      k[i] = keep <= 0 ? 0 : static_cast<uint8_t>(k[i] & (0xff << (8 - keep)));
    }
    return k;
  }
  static base::IPAddr FromKey(bool v4, const Key16& k) {
    if (v4) return base::IPAddr::V4(k[0], k[1], k[2], k[3]);
    return base::IPAddr::V6(k);
  }
  ByLength& Family(const base::IPAddr& a) { return a.Is4() ? v4_ : v6_; }

  mutable std::shared_mutex mu_;  // guards v4_ and v6_
  ByLength v4_;
  ByLength v6_;
};

}  // namespace wireguard
