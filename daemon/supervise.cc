// The supervising task: resume the active network, then poll while an
// overlay runs and take commands between passes (or, without an overlay,
// all the time). The kicks that ask for a fresh pass come through here too.
#include <fmt/format.h>

#include "daemon/daemon.h"
#include "engine/engine.h"
#include "syncer/syncer.h"

namespace dovand {

void Daemon::supervise() {
  resume();
  loop();
  mark_stopped_();
}

void Daemon::loop() {
  for (;;) {
    bool go_on;
    {
      std::unique_lock lock(mu_);
      go_on = syncer_ != nullptr;
    }
    go_on = go_on ? poll() : awaitCommand();
    if (!go_on) return;
  }
}

bool Daemon::awaitCommand() {
  Command cmd;
  switch (commands_->Wait(std::nullopt, false, &cmd)) {
    case CommandQueue::Woke::kCommand:
      commands_->Execute(std::move(cmd));
      return true;
    default:
      return false;
  }
}

bool Daemon::poll() {
  const base::Duration floor =
      opts_.ChangeFloor > base::Duration::zero() ? opts_.ChangeFloor : kDefaultChangeFloor;
  std::optional<base::SteadyTime> timer = clock_.Now();  // the first pass runs at once
  std::optional<base::SteadyTime> last_end;              // no pass yet
  for (;;) {
    bool changes;
    {
      std::lock_guard lock(mu_);
      changes = has_changes_;
    }
    Command cmd;
    switch (commands_->Wait(timer, changes, &cmd)) {
      case CommandQueue::Woke::kDone:
        return false;
      case CommandQueue::Woke::kCommand:
        commands_->Execute(std::move(cmd));
        if (overlayDown()) return true;
        continue;
      case CommandQueue::Woke::kChange:
        // A change within the floor of the last pass moves the next pass
        // to exactly one floor after it, whatever the last pass chose.
        if (last_end && clock_.Since(*last_end) < floor) {
          timer = *last_end + floor;
          continue;
        }
        break;
      case CommandQueue::Woke::kTimer:
        break;
    }

    // A command may have replaced the overlay: the pass is the current one's.
    std::shared_ptr<syncer::Syncer> s;
    std::function<bool()> healthy;
    {
      std::lock_guard lock(mu_);
      s = syncer_;
      healthy = watch_healthy_;
    }
    if (!s) return true;
    syncer::SyncOutcome out = s->SyncOnce(ctx_);
    last_end = clock_.Now();
    publishRole();
    if (ctx_.Done()) return false;
    if (base::Is(out.err, membership::ErrRevoked)) {
      revoked();
      return true;
    }
    if (out.err) logf(fmt::format("poll: {}", out.err));
    timer = *last_end + s->NextInterval(out.report, out.err, healthy ? healthy() : false);
  }
}

void Daemon::revoked() {
  logf("this device has been revoked from its network; the overlay is stopping");
  stopOverlay();
  setState(kStateRevoked);
}

base::Status Daemon::syncNow(const base::Context& ctx, bool rebind) {
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<syncer::Syncer> s;
  {
    std::unique_lock lock(mu_);
    if (rebind) path_moved_at_ = clock_.WallNow();
    eng = eng_;
    s = syncer_;
    if (!s) return base::Ok();
    const bool coalesced =
        last_resume_sync_ && clock_.Since(*last_resume_sync_) < kResumeSyncCoalesce;
    if (!rebind && coalesced) return base::Ok();
    last_resume_sync_ = clock_.Now();
  }
  if (rebind && eng) {
    if (auto st = eng->Rebind(); !st) {
      logf(fmt::format("dovand: path changed: could not rebind the sockets: {}", st.error()));
    } else {
      logf(fmt::format(
          "dovand: path changed: sockets rebound on port {}, every peer's candidates dialled",
          eng->ListenPort()));
    }
  }
  return pollFresh(ctx, std::move(s), rebind);
}

base::Status Daemon::syncChanged(const base::Context& ctx) {
  std::shared_ptr<syncer::Syncer> s;
  {
    std::lock_guard lock(mu_);
    s = syncer_;
    if (s) last_resume_sync_ = clock_.Now();
  }
  if (!s) return base::Ok();
  return pollFresh(ctx, std::move(s), false);
}

base::Status Daemon::pollFresh(const base::Context& ctx, std::shared_ptr<syncer::Syncer> s,
                               bool path_changed) {
  auto [limited, cancel] = base::WithTimeout(ctx, kResumeSyncBudget, clock_);
  base::Status st = submit(limited, [this, s, path_changed](const base::Context& run) {
    if (path_changed) {
      s->PathChanged();
    } else {
      s->ForceDiscovery();
    }
    syncer::SyncOutcome out = s->SyncOnce(run);
    publishRole();
    // A pass asked for that finds this device revoked ends the overlay as
    // the supervising loop's own pass would.
    if (base::Is(out.err, membership::ErrRevoked)) revoked();
    if (out.err) return base::Status(base::Fail(out.err));
    return base::Ok();
  });
  cancel();
  return st;
}

base::Status Daemon::submit(const base::Context& ctx, Work work) {
  return commands_->Submit(ctx, std::move(work));
}

void Daemon::publishOverlay(Overlay o) {
  std::lock_guard lock(mu_);
  syncer_ = std::move(o.syncer);
  eng_ = std::move(o.engine);
  member_ = std::move(o.member);
  client_ = std::move(o.store);
  watch_healthy_ = std::move(o.watch_healthy);
  has_changes_ = o.changes;
}

void Daemon::notifyChange() { commands_->NotifyChange(); }

}  // namespace dovand
