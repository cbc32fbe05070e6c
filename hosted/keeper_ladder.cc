// The keeper ladder's rung choice and the overlay rung's leash.
#include "hosted/keeper_ladder.h"

#include <fmt/format.h>

namespace hosted {

KeeperLadder::KeeperLadder(std::string own, std::function<std::string()> overlay, LogFunc logf)
    : own_(std::move(own)), overlay_(std::move(overlay)), logf_(std::move(logf)) {}

Rung KeeperLadder::Pick(const std::string& public_base) const {
  if (!own_.empty()) return {std::string(kLaneOwn), own_};
  // Asked anew on each pick and without mu_ held, so a rung that comes or goes shows at the next
  // request.
  if (overlay_) {
    std::string url = overlay_();
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.empty()) return {std::string(kLaneOverlay), std::move(url)};
  }
  return {std::string(kLanePublic), public_base};
}

void KeeperLadder::Note(const Rung& rung) {
  {
    std::lock_guard lk(mu_);
    // Repeats return early, so a steady rung is logged once, not per request.
    if (lane_ == rung.lane && base_ == rung.base) return;
    lane_ = rung.lane;
    base_ = rung.base;
  }
  // Logged after the lock is released, so a log function that calls Lane() cannot deadlock.
  if (logf_) logf_(fmt::format("book keeper: {} {}", rung.lane, rung.base));
}

std::string KeeperLadder::Lane() const {
  std::lock_guard lk(mu_);
  return lane_;
}

RungAttempt::RungAttempt(const base::Context& ctx, std::string_view lane, base::Duration budget,
                         base::Clock& clock)
    : ctx_(ctx) {
  // On other rungs cancel_ and timer_ stay empty, which makes Disarm and Release do nothing.
  if (lane != kLaneOverlay) return;
  auto [child, cancel] = base::WithCancel(ctx);
  ctx_ = std::move(child);
  cancel_ = std::move(cancel);
  timer_ = clock.AfterFunc(budget, cancel_);
}

RungAttempt::~RungAttempt() { Release(); }

void RungAttempt::Disarm() {
  if (timer_) timer_->Stop();
}

void RungAttempt::Release() {
  // Cancels the child even after Disarm, so work still using ctx() must finish before the attempt
  // is destroyed.
  Disarm();
  if (cancel_) cancel_();
}

}  // namespace hosted
