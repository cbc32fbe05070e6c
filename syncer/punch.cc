// Punching dialled peers, the fast-dial burst for cold ones, relay
// engagement and release, and the re-probe of lost peers: the parts a pass
// calls after its apply.
#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "syncer/syncer.h"

namespace syncer {

using documents::Network;

// Pokes the dialled peers whose session is stale or whose endpoint changed since the last call,
// then hands the stale ones that have an endpoint to the fast-dial burst. One failed poke does not
// stop the rest; the failures come back joined.
base::Status Syncer::punch(const std::vector<engine::Peer>& applied,
                           const std::vector<engine::PeerState>& states, base::WallTime now) {
  std::map<std::string, std::string, std::less<>> dialled;
  for (const engine::Peer& p : applied) {
    // An on-demand peer without an endpoint is not leased, and a poke would open a session the
    // engine is meant to hold back.
    if (!p.OnDemand || !p.Endpoint.empty()) dialled[p.DeviceID] = p.Endpoint;
  }
  std::vector<base::Error> failures;
  std::vector<std::string> cold;
  for (const engine::PeerState& s : states) {
    auto it = dialled.find(s.DeviceID);
    if (it == dialled.end()) continue;
    const bool fresh = HandshakeFresh(s.LastHandshake, now);
    auto before = dialled_.find(s.DeviceID);
    const bool same = before != dialled_.end() && before->second == it->second;
    // A fresh handshake alone is not enough, as it may have been made at the old endpoint: a peer
    // that moved from endpoint A to B is poked even if it shook hands a moment ago.
    if (!fresh || !same) {
      if (auto poked = engine_->Poke(s.DeviceID); !poked) {
        failures.push_back(
            base::Wrapf(poked.error(), "open a session with {}: {}", s.DeviceID, poked.error()));
      }
    }
    if (!it->second.empty() && !fresh) cold.push_back(s.DeviceID);
  }
  dialled_ = std::move(dialled);
  watchCold(cold);
  if (base::Error joined = base::Join(std::move(failures))) return base::Fail(joined);
  return base::Ok();
}

// burst_ holds a value while a fast-dial task runs, which keeps it to one task. Ids given
// meanwhile join the running task's map, with their counters started afresh.
void Syncer::watchCold(const std::vector<std::string>& device_ids) {
  if (device_ids.empty() || closed_) return;
  std::lock_guard lock(burst_mu_);
  const bool running = burst_.has_value();
  if (!running) burst_.emplace();
  for (const std::string& id : device_ids) (*burst_)[id] = BurstPeer{};
  if (running) return;
  if (auto started = tasks_.Go("fast-dial", [this] { fastDial(); }); !started) {
    // Left set, burst_ would make later calls believe a task is running, and none would start.
    burst_.reset();
    if (logf_) logf_(fmt::format("fast dial: {}", started.error()));
  }
}

// Each round waits one pause, reads the live states, drops peers that are no longer cold or have
// used up their looks, and redials those with redials left. The engine calls run outside
// burst_mu_, so watchCold can add peers meanwhile.
void Syncer::fastDial() {
  for (;;) {
    {
      std::unique_lock lock(burst_mu_);
      clock_->WaitFor(lock, burst_cv_, fast_dial_pause_, [this] { return closed_.load(); });
      if (closed_) {
        burst_.reset();
        return;
      }
    }
    auto states = engine_->PeerStates();
    if (!states) {
      std::lock_guard lock(burst_mu_);
      burst_.reset();
      return;
    }
    const base::WallTime now = clock_->WallNow();
    std::set<std::string, std::less<>> cold;
    for (const engine::PeerState& s : *states) {
      if (!HandshakeFresh(s.LastHandshake, now)) cold.insert(s.DeviceID);
    }
    std::vector<std::string> redial;
    bool landed = false;
    bool ended = false;
    {
      std::lock_guard lock(burst_mu_);
      for (auto it = burst_->begin(); it != burst_->end();) {
        if (!cold.contains(it->first)) {
          // A fresh handshake, or the engine holds the peer no more.
          landed = true;
          it = burst_->erase(it);
          continue;
        }
        if (it->second.redials > 0) {
          redial.push_back(it->first);
          // Redials and looks count down separately: a peer with 2 redials and 5 looks is
          // redialled in rounds one and two, then only watched until round five removes it.
          --it->second.redials;
        }
        if (--it->second.looks <= 0) {
          it = burst_->erase(it);
        } else {
          ++it;
        }
      }
      if (burst_->empty()) {
        // Cleared under the same hold of the lock that found the map empty, so a peer added by
        // watchCold is either seen here or starts a new task.
        burst_.reset();
        ended = true;
      }
    }
    if (landed) publishLanded(now);
    if (ended) return;
    for (const std::string& id : redial) {
      if (engine_->Redial(id)) continue;
      std::lock_guard lock(burst_mu_);
      if (burst_) burst_->erase(id);
    }
  }
}

base::Status Syncer::relayTransitions(const std::vector<engine::PeerState>& states,
                                      const std::vector<PeerTier>& tiers, base::WallTime now,
                                      const Network& network) {
  std::unordered_map<std::string_view, const engine::PeerState*> by_id;
  for (const engine::PeerState& s : states) by_id.emplace(s.DeviceID, &s);
  const bool enabled = network.RelayEnabled();
  std::vector<base::Error> failures;
  RelayNotes notes;
  std::set<std::string, std::less<>> configured;
  for (const PeerTier& t : tiers) {
    // Idle peers stay out of configured, so one that is still engaged is released by the last
    // loop.
    if (t.tier == kTierIdle) continue;
    configured.insert(t.device_id);
    auto found = by_id.find(t.device_id);
    const engine::PeerState* s = found == by_id.end() ? nullptr : found->second;
    const bool cannot_punch = t.reason == kReasonCannotPunch;
    if (relay_.IsEngaged(t.device_id)) {
      // Direct works again only on a handshake after the last direct try:
      // one still standing from the relay (or made over it right after the
      // try) proves nothing of the direct path.
      const std::optional<base::WallTime> tried = relay_.LastDirectTry(t.device_id);
      // With a direct try at 12:01:00, a direct endpoint whose handshake dates from 12:00:58 keeps
      // the peer relayed; one from 12:01:03 releases it.
      const bool direct = s != nullptr && HandshakeFresh(s->LastHandshake, now) &&
                          !IsRelayEndpoint(s->Endpoint) && (!tried || s->LastHandshake > *tried);
      if (direct) {
        if (auto stopped = stopRelaying(t.device_id); !stopped) failures.push_back(stopped.error());
      } else if (enabled) {
        notes[t.device_id] = {.word = "engaged"};
      } else {
        if (auto stopped = stopRelaying(t.device_id); !stopped) failures.push_back(stopped.error());
        if (cannot_punch) notes[t.device_id] = {.word = "off"};
      }
      continue;
    }
    if (!cannot_punch) continue;
    if (!enabled) {
      notes[t.device_id] = {.word = "off"};
      continue;
    }
    if (auto engaged = engine_->EngageRelay(t.device_id); !engaged) {
      failures.push_back(base::Wrapf(engaged.error(), "relay {} through the control plane: {}",
                                     t.device_id, engaged.error()));
      notes[t.device_id] = {.word = "failing", .reason = engaged.error().text()};
    } else {
      notes[t.device_id] = {.word = "engaged"};
      // Recorded only once the engine agreed, so a failed engagement is tried again on the next
      // pass. The relay endpoint itself enters the peer list when RelayPlan::Plan next runs.
      relay_.Engaged(t.device_id, now);
    }
  }
  // EngagedIDs returns a copy, which lets stopRelaying erase entries during the loop.
  for (const std::string& id : relay_.EngagedIDs()) {
    if (configured.contains(id)) continue;
    if (auto stopped = stopRelaying(id); !stopped) failures.push_back(stopped.error());
  }
  noteRelay(std::move(notes));
  if (base::Error joined = base::Join(std::move(failures))) return base::Fail(joined);
  return base::Ok();
}

// The plan forgets the peer before the engine is asked, so later plans give it its own endpoint
// even if the engine call fails.
base::Status Syncer::stopRelaying(const std::string& device_id) {
  relay_.Forget(device_id);
  if (auto off = engine_->DisengageRelay(device_id); !off) {
    return base::Fail(base::Wrapf(off.error(), "stop relaying {}: {}", device_id, off.error()));
  }
  return base::Ok();
}

base::Status Syncer::reprobeLost(const std::vector<PeerTier>& tiers) {
  std::vector<base::Error> failures;
  for (const PeerTier& t : tiers) {
    if (t.tier != kTierUnreachable) continue;
    auto run = silences_.find(t.device_id);
    // An unreachable tier is not enough: the search restarts only for a peer whose run of silence
    // is marked lost.
    if (run == silences_.end() || !run->second.lost) continue;
    if (auto probed = engine_->RebindPeer(t.device_id); !probed) {
      failures.push_back(
          base::Wrapf(probed.error(), "probe {} again: {}", t.device_id, probed.error()));
    }
  }
  if (base::Error joined = base::Join(std::move(failures))) return base::Fail(joined);
  return base::Ok();
}

}  // namespace syncer
