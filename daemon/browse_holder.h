// The local-network browse as the daemon keeps it: one holder whose current
// browse every reader shares (the syncer's LAN discovery, the seeding from
// the cache, the LAN lane's choice of addresses), also across rebuilds, and
// the watch that rebuilds a browse that ended with growing waits.
//
// Locks: the holder's mu_ is a leaf, held only to read or replace the
// pointer. health and sightings run on the watch, the syncer's poll and the
// LAN lane's hook, each on its own task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "lansd/browse.h"
#include "logsink/sink.h"

namespace dovand {

// The watch looks every second; rebuilds wait 1 s, doubling up to 60 s, and
// the wait goes back to 1 s after 60 s of health.
inline constexpr base::Duration kBrowseHealthInterval = std::chrono::seconds(1);
inline constexpr base::Duration kBrowseRetryFloor = std::chrono::seconds(1);
inline constexpr base::Duration kBrowseRetryCeiling = std::chrono::seconds(60);
inline constexpr base::Duration kBrowseHealthyFor = std::chrono::seconds(60);

class BrowseHolder {
 public:
  void set(std::shared_ptr<lansd::Browser> browser);
  // Sets browser only while ctx (the overlay's) runs, so that a rebuild
  // finishing after tear-down cleared the holder never brings a browse
  // back, least of all over the next overlay's. Tear-down cancels the
  // context before it clears the holder; the check and the set are one step
  // under the lock. True when set.
  bool setWhileLive(const base::Context& ctx, std::shared_ptr<lansd::Browser> browser);
  std::shared_ptr<lansd::Browser> current() const;
  // The current browse's error (none while it runs), or "this device is not
  // listening on the local network" without one.
  base::Error health() const;
  // The current browse's sightings (device id -> "ip:port"); none without.
  lansd::SightingMap sightings() const;

 private:
  mutable std::mutex mu_;  // guards browser_
  std::shared_ptr<lansd::Browser> browser_;
};

// What watchBrowse looks at and does, and its pacing.
struct BrowseWatch {
  std::function<base::Error()> health;
  std::function<base::Status(const base::Context&)> rebuild;
  base::Duration check{};    // between two looks
  base::Duration floor{};    // the first wait before a rebuild
  base::Duration ceiling{};  // the longest wait
  base::Duration healthy{};  // health for this long resets the wait
};

// The watch task: every check, reads health; a browse that its context
// stopped ends the watch; any other error is logged and, after the wait,
// rebuild runs (the wait then doubles up to the ceiling). Ticks that fall
// due while it waits are dropped but one. Ends when ctx ends.
void watchBrowse(const base::Context& ctx, const BrowseWatch& w, base::Clock& clock,
                 const logsink::LogFunc& logf);

}  // namespace dovand
