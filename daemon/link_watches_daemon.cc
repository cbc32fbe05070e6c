// The daemon's side of the link door's watches: they are made with the
// record, fed by the link door's calls, told of the causes that can cut
// the road, and a stall kicks a rebind.
#include <fmt/format.h>

#include "daemon/daemon.h"
#include "daemon/link_watches.h"
#include "engine/engine.h"
#include "lanlane/lane.h"

namespace dovand {

// Joins the two watches to the daemon. Finished calls go to both through observeLinkCall, and a
// stall comes back through stallKick, which opens a reconnect episode and starts a sync. Calls
// made before makeLinkWatches are passed over by the null checks. The callbacks hold a bare this,
// so closeLinkWatches has to run while what hopFacts reads still exists.
void Daemon::makeLinkWatches() {
  reconnect_ = ReconnectWatch::New({
      .logf = log_,
      .clock = &clock_,
      .bound = kReconnectBound,
      .facts = [this] { return hopFacts(servingDevice()); },
      .road_words = RoadOf,
  });
  stall_ = std::make_shared<StallWatch>(StallWatch::Settings{
      .clock = &clock_,
      .kick = [this](const std::string& sentence) { stallKick(sentence); },
  });
}

void Daemon::closeLinkWatches() {
  if (reconnect_) reconnect_->close();
}

void Daemon::beginReconnect(std::string_view cause) {
  if (reconnect_) reconnect_->begin(cause);
}

void Daemon::beginStartEpisode() {
  // Tested before call_once, so a call that comes too early does not use up the one start episode.
  if (!reconnect_) return;
  std::call_once(start_episode_once_, [this] { reconnect_->beginAt(kCauseStart, born_at_); });
}

void Daemon::observeLinkCall(const frontdoor::CallEnd& e) {
  // Goes first, so the failed call that trips the stall is not counted in the episode the stall
  // opens.
  if (reconnect_) reconnect_->observe(e);
  if (stall_) stall_->observe(e);
}

void Daemon::stallKick(const std::string& sentence) {
  logf(fmt::format("link door: {}; rebinding the road", sentence));
  beginReconnect(sentence);
  // On a task of its own, so the link call that tripped the stall does not wait for the sync.
  auto st = watchers_.Go("stall-kick", [this] {
    if (auto kicked = syncNow(ctx_, true); !kicked)
      logf(fmt::format("link door: the stall's kick: {}", kicked.error()));
  });
  if (!st) logf(fmt::format("link door: the stall's kick: {}", st.error()));
}

std::string Daemon::hopFacts(const std::string& serving) const {
  HopView view;
  if (serving.empty()) return HopFactsOf(serving, view);
  view.rows = frontDoorPeers();
  view.tiers = currentTiers();
  view.now = clock_.WallNow();
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<lanlane::Lane> lane;
  {
    // Held just for the copies; the shared pointers keep the engine and lane alive for the calls
    // below.
    std::lock_guard lock(mu_);
    eng = eng_;
    lane = lane_;
    view.authority = keeper_snapshot_.network.authority_device;
  }
  if (eng) {
    // On failure the line simply lacks its sessions.
    if (auto states = eng->PeerStates()) view.states = std::move(*states);
  }
  if (lane) view.lane = std::pair<bool, std::string>{lane->Carries(serving), lane->Reason(serving)};
  return HopFactsOf(serving, view);
}

}  // namespace dovand
