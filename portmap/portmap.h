// Keeping the WireGuard UDP port open on the home router.
//
// Maintain runs for as long as one UDP port stays bound: it finds the
// default IPv4 gateway, asks it for a mapping of the port by NAT-PMP, then
// PCP, then UPnP IGD after SSDP discovery, reports each change of the
// granted public endpoint through its callback, renews the mapping at half
// its lifetime and tries again an hour after a failure. It never removes a
// mapping: the router lets it lapse with its lease.
//
// Every failure that means no mapping can be had from this router or
// network wraps ErrUnavailable; failures of this host's own sockets, of
// making a nonce or of building a request do not.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace portmap {

inline const base::Error ErrUnavailable = base::NewSentinel("portmap: unavailable on this router");

// The lease asked for.
inline constexpr base::Duration kLease = base::seconds(7200);
// The port NAT-PMP and PCP are spoken to on the gateway.
inline constexpr uint16_t kNatpmpPort = 5351;
// The most one mapping attempt may take.
inline constexpr base::Duration kAttemptLimit = base::seconds(30);
// The next attempt after a failed one.
inline constexpr base::Duration kRetryAfterFailure = base::hours(1);
// A granted mapping is renewed after half its lifetime, within these bounds.
inline constexpr base::Duration kRenewAtLeast = base::seconds(30);
inline constexpr base::Duration kRenewAtMost = base::hours(1);

// The outcome of one successful mapping.
struct Grant {
  // The router's public address and the mapped external port
  // ("203.0.113.7:51820", "[2001:db8::1]:51820").
  std::string endpoint;
  // How long the router holds the mapping.
  base::Duration lifetime{};
};

// Called with the new public endpoint when one is granted or changes, and
// with "" when a published endpoint was lost; never when nothing changed
// nor once the context ended. It must not block for long.
using OnChange = std::function<void(const std::string&)>;

// Runs until ctx ends; the caller runs it on a task of its own. Its two
// log lines go to the process's default logger (standard error with date
// and time, no prefix).
void Maintain(const base::Context& ctx, uint16_t port, const OnChange& on_change);

}  // namespace portmap
