// The upkeep loop: one attempt, publish what changed, wait, again.
#include <fmt/format.h>

#include <vector>

#include "base/text.h"
#include "portmap/protocols.h"

namespace portmap {

base::Duration renewAfter(base::Duration lifetime) {
  const base::Duration half = lifetime / 2;
  // Tested before the lower limit, so that a lifetime of zero leads to the longest wait and not to
  // a renewal every few seconds.
  if (half <= base::Duration::zero() || half > kRenewAtMost) return kRenewAtMost;
  if (half < kRenewAtLeast) return kRenewAtLeast;
  return half;
}

// Runs on the caller's thread until the context ends. The callbacks run there too, so a slow
// on_change delays the next renewal.
void maintainWith(const base::Context& ctx, const Attempt& attempt, const OnChange& on_change,
                  base::Clock& clock, const logsink::LogFunc& logf) {
  std::string published;
  while (!ctx.Done()) {
    // The lambda bounds the life of the attempt's context, which is released before the long wait
    // begins.
    base::Result<Grant> got = [&] {
      auto [actx, release] = base::WithTimeout(ctx, kAttemptLimit);
      auto r = attempt(actx);
      release();
      return r;
    }();
    // Looked at again because the context may have ended during the attempt; even a grant is then
    // left unpublished.
    if (ctx.Done()) return;
    // Empty stands for no mapping. A failure leaves it empty, so the comparison below reports a
    // loss once and stays silent on further failures.
    std::string endpoint;
    base::Duration wait = kRetryAfterFailure;
    if (got) {
      endpoint = got->endpoint;
      wait = renewAfter(got->lifetime);
    }
    if (endpoint != published) {
      if (!endpoint.empty()) {
        logf(fmt::format("portmap: the router holds {} open for this device", endpoint));
      } else {
        logf(fmt::format("portmap: the {} lease died; punching continues without it", published));
      }
      on_change(endpoint);
      published = endpoint;
    }
    if (!base::Sleep(ctx, wait, clock)) return;
  }
}

base::Result<Grant> attemptMappingVia(const base::Context& ctx, const base::IPAddr& gateway,
                                      uint16_t port) {
  // NAT-PMP and PCP are asked at the same address and port.
  const base::AddrPort pmp(gateway, kNatpmpPort);
  // A failure here only leads on to the next protocol, and its error is dropped; the error
  // returned comes from discovery or UPnP.
  if (auto g = natpmpMap(ctx, pmp, port, kLease)) return g;
  if (auto g = pcpMap(ctx, pmp, port, kLease)) return g;
  auto locations = ssdpDiscover(ctx, gateway);
  if (!locations) return base::Fail(locations.error());
  std::vector<std::string> notes;
  for (const auto& loc : *locations) {
    auto g = upnpMap(ctx, loc, port, kLease);
    if (g) return g;
    notes.push_back(fmt::format("{}: {}", loc, g.error()));
  }
  return base::Fail(base::Wrapf(ErrUnavailable, "{}: no location granted a mapping: {}",
                                ErrUnavailable, fmt::join(notes, "; ")));
}

// Reads the gateway anew on each attempt, so a change of network is noticed at the next one.
base::Result<Grant> attemptMapping(const base::Context& ctx, uint16_t port) {
  auto gw = defaultGateway();
  if (!gw) return base::Fail(gw.error());
  return attemptMappingVia(ctx, *gw, port);
}

void Maintain(const base::Context& ctx, uint16_t port, const OnChange& on_change) {
  static const logsink::Logger kDefaultLogger("");
  maintainWith(
      ctx, [port](const base::Context& actx) { return attemptMapping(actx, port); }, on_change,
      base::SystemClock(), kDefaultLogger.Func());
}

}  // namespace portmap
