// The daemon's side of the home UDP port: the reclaim task while on a
// fallback port, the follow-up of a port move, and the facts it keeps.
#include <fmt/format.h>

#include "base/text.h"
#include "daemon/daemon.h"
#include "engine/engine.h"
#include "syncer/syncer.h"

namespace dovand {

// The source is checked under the same lock as the write, so a late failure cannot put a reason on
// a state that is no longer a fallback.
void Daemon::setFallbackReason(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (listen_port_.Source == kSourceFallback) listen_port_.Reason = err.text();
}

// Sleeps first, then probes the home port, moves the engine and records the result, until the port
// is home, the state is no longer a fallback or ctx ends.
void Daemon::reclaimHomePort(const base::Context& ctx, const std::string& device_id,
                             const std::shared_ptr<engine::Engine>& eng) {
  const base::Duration every =
      home_port_retry_ > base::Duration::zero() ? home_port_retry_ : kHomePortRetryEvery;
  for (;;) {
    if (!base::Sleep(ctx, every, clock_)) return;
    ListenPortState st;
    {
      std::lock_guard lock(mu_);
      st = listen_port_;
    }
    if (st.Source != kSourceFallback) return;
    // Probing first means a port that is still taken costs only a new reason, and the engine is
    // not touched.
    if (auto free = UDPPortFree(st.Home); !free) {
      setFallbackReason(free.error());
      continue;
    }
    const int before = eng->ListenPort();
    if (auto moved = eng->MoveListenPort(st.Home); !moved) {
      setFallbackReason(moved.error());
      // A failed move can still have changed the port. Home counts as success and falls through;
      // another new port needs the same follow-up as any move, and then the loop keeps trying.
      const int now = eng->ListenPort();
      if (now != st.Home) {
        if (now != before && !ctx.Done()) portMoved(ctx, device_id, eng);
        continue;
      }
    }
    if (ctx.Done()) return;
    std::string home_source;
    base::WallTime since;
    {
      std::lock_guard lock(mu_);
      home_source = listen_port_.HomeSource;
      since = listen_port_.Since;
      // Since and Reason are cleared along with the fallback, and Source returns to the plan's own
      // source.
      listen_port_ = {st.Home, home_source, home_source, base::WallTime{}, ""};
    }
    // The cast cuts off fractions, so adding 500 ms rounds to the nearest second: 89.6 s becomes
    // 90 s and 89.4 s becomes 89 s.
    auto spent = std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow() - since +
                                                                  std::chrono::milliseconds(500));
    logf(fmt::format("dovand: back on the home UDP port {} ({}) after {} on a fallback", st.Home,
                     home_source, base::FormatDuration(spent)));
    portMoved(ctx, device_id, eng);
    return;
  }
}

// The mapped endpoint belonged to the old port, so it is cleared before the port-bound work starts
// again and a poll is made.
void Daemon::portMoved(const base::Context& ctx, const std::string& device_id,
                       const std::shared_ptr<engine::Engine>& eng) {
  (void)eng->SetMappedEndpoint("");
  startPortBound(ctx, device_id, eng);
  std::shared_ptr<syncer::Syncer> s;
  {
    std::lock_guard lock(mu_);
    s = syncer_;
  }
  if (!s) return;
  // A failed poll is only logged, as the move itself stands; during shutdown it is not even
  // logged.
  if (auto st = pollFresh(ctx, s, true); !st && !ctx.Done())
    logf(fmt::format("dovand: UDP port now {}: the poll after the move: {}", eng->ListenPort(),
                     st.error()));
}

}  // namespace dovand
