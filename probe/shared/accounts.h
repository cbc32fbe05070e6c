// Which user ids are the system's own accounts rather than a person's.
//
// The policy ends a person's process more readily than one of root or of a
// system account. macOS gives its system accounts the ids 0 to 499; Linux
// draws the line where /etc/login.defs says (SYS_UID_MAX), keeps 65534
// ("nobody") and systemd's dynamic service users above it, and a person's
// first id is often 1000. Both lines hold at once: an id is a system account
// when either platform would call it one.
#pragma once

#include <cstdint>
#include <string_view>

namespace probe {

struct SystemAccounts {
  // macOS's highest system account id.
  static constexpr std::uint32_t kMacSystemUidMax = 499;
  // Linux's overflow and "nobody" id.
  static constexpr std::uint32_t kNobody = 65534;
  // systemd's dynamic service users (DynamicUser=).
  static constexpr std::uint32_t kDynamicFirst = 61184;
  static constexpr std::uint32_t kDynamicLast = 65519;
  // What shadow assumes when login.defs names no system range at all.
  static constexpr std::uint32_t kDefaultSystemUidMax = 999;

  // The highest id of the system's own accounts on this machine.
  std::uint32_t systemUidMax = kMacSystemUidMax;

  // True for root, every id up to systemUidMax (and never less than macOS's
  // 499), nobody, systemd's dynamic users and the invalid id (uid_t)-1.
  bool isSystem(std::uint32_t uid) const;

  // The range that a login.defs text sets: SYS_UID_MAX; without it, one
  // below UID_MIN; without either, kDefaultSystemUidMax. Numbers are read as
  // shadow reads them (decimal, 0x hex or 0 octal).
  static SystemAccounts fromLoginDefs(std::string_view text);

  // This machine's accounts: /etc/login.defs on Linux, read once; macOS's
  // own line elsewhere.
  static const SystemAccounts& thisSystem();
};

}  // namespace probe
