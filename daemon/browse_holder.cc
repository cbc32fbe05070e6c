// The browse holder, its watch, and the daemon's part: the first browse at
// overlay bring-up, the watch over it, and its rebuilds.
#include "daemon/browse_holder.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "daemon/daemon.h"
#include "lansd/browse.h"

namespace dovand {

void BrowseHolder::set(std::shared_ptr<lansd::Browser> browser) {
  std::lock_guard lock(mu_);
  browser_ = std::move(browser);
}

bool BrowseHolder::setWhileLive(const base::Context& ctx, std::shared_ptr<lansd::Browser> browser) {
  std::lock_guard lock(mu_);
  // The check needs the lock: if it were made before, tear-down could cancel and clear the holder
  // between the check and the assignment.
  if (ctx.Done()) return false;
  browser_ = std::move(browser);
  return true;
}

std::shared_ptr<lansd::Browser> BrowseHolder::current() const {
  std::lock_guard lock(mu_);
  return browser_;
}

base::Error BrowseHolder::health() const {
  // The pointer is copied out first, so Err runs without the holder's lock and a replacement
  // meanwhile can't free the browser being asked.
  auto b = current();
  if (!b) return base::Error("this device is not listening on the local network");
  return b->Err();
}

lansd::SightingMap BrowseHolder::sightings() const {
  auto b = current();
  if (!b) return {};
  return b->Sightings();
}

void watchBrowse(const base::Context& ctx, const BrowseWatch& w, base::Clock& clock,
                 const logsink::LogFunc& logf) {
  base::Duration wait = w.floor;
  std::optional<base::SteadyTime> healthy_since;
  // Ticks are fixed points in time and not pauses after each look, so time spent handling one does
  // not shift the later ones.
  base::SteadyTime next = clock.Now() + w.check;
  bool due = false;  // a tick fell due while the last one was handled
  for (;;) {
    if (!due) {
      if (!base::Sleep(ctx, next - clock.Now(), clock)) return;
      next += w.check;
    }
    due = false;
    if (base::Error err = w.health()) {
      if (base::Is(err, lansd::ErrBrowseClosed)) return;
      logf(fmt::format("the local network is not being heard ({}); rebuilding in {}", err,
                       base::FormatDuration(wait)));
      if (!base::Sleep(ctx, wait, clock)) return;
      // A rebuild that fails because the overlay is ending is expected, so it is not logged.
      if (auto st = w.rebuild(ctx); !st && !ctx.Done())
        logf(fmt::format("the local-network browse could not be rebuilt: {}", st.error()));
      // With a floor of 1 s and a ceiling of 60 s the waits run 1, 2, 4, 8, 16, 32, 60, since
      // twice 32 is over the ceiling. A rebuild that succeeds doubles the wait too; only lasting
      // health resets it.
      wait = std::min(w.ceiling, 2 * wait);
      // The healthy span must be unbroken, so any error starts the count again.
      healthy_since.reset();
    } else if (!healthy_since) {
      healthy_since = clock.Now();
    } else if (clock.Now() - *healthy_since >= w.healthy) {
      wait = w.floor;
    }
    const base::SteadyTime now = clock.Now();
    // With a check of 1 s, a tick at 10 s handled until 13.5 s has missed 11, 12 and 13. They
    // become one immediate look, and next moves to 14.
    if (now >= next) {
      due = true;
      while (next <= now) next += w.check;
    }
  }
}

base::Result<std::shared_ptr<lansd::Browser>> Daemon::browseLocalNetwork(const base::Context& ctx) {
  return lansd::BrowseOn(ctx, opts_.LocalNetwork, watchers_);
}

base::Status Daemon::rebuildBrowse(const base::Context& ctx) {
  auto b = browseLocalNetwork(ctx);
  if (!b) return base::Fail(b.error());
  // The result is ignored because a refusal only means the overlay has ended; the new browse is
  // dropped, and that is no failure to report.
  browser_->setWhileLive(ctx, std::move(*b));
  return base::Ok();
}

void Daemon::startLocalNetworkBrowse(const base::Context& overlay_ctx) {
  if (auto b = browseLocalNetwork(overlay_ctx); b) {
    browser_->setWhileLive(overlay_ctx, std::move(*b));
  } else {
    logf(
        fmt::format("this device is not listening for others on the local network: {}", b.error()));
    // With the holder empty, health reports an error, so the watch started below also retries a
    // first browse that failed.
    browser_->set(nullptr);
  }
  BrowseWatch w;
  w.health = [holder = browser_] { return holder->health(); };
  // This captures the daemon by plain pointer, so the daemon must outlive the watch task.
  w.rebuild = [this](const base::Context& ctx) { return rebuildBrowse(ctx); };
  w.check = kBrowseHealthInterval;
  w.floor = kBrowseRetryFloor;
  w.ceiling = kBrowseRetryCeiling;
  w.healthy = kBrowseHealthyFor;
  if (auto st = startWatcher("browse-watch",
                             [this, overlay_ctx, w] { watchBrowse(overlay_ctx, w, clock_, log_); });
      !st)
    logf(fmt::format("the local-network browse will not be watched: {}", st.error()));
}

}  // namespace dovand
