// The status mirror's pacing: lanes per network, the floor, owed pushes and
// retries.
#include "daemon/status_mirror.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/options.h"

namespace dovand {

// Turns offered status documents into paced pushes, with one lane of state per network ID. Offer
// stores the document and calls schedule, which either starts push on a task at once or arms the
// lane's timer. The timer runs flush, which looks the target up afresh and starts the same push,
// and push arms a new timer when it failed or was overtaken. begin marks a lane as pushing under
// the lock; push, or a task that would not start, clears the mark. The functions that read the
// JSON only decide whether an offer may skip the wait.
std::optional<std::string> StatusDocState(std::string_view doc) {
  // As a typed decoding reads it: missing keys and nulls are empty, a key
  // of the wrong kind spoils the whole shape.
  auto j = nlohmann::json::parse(doc, nullptr, false);
  // This parse reports bad text as a discarded value instead of throwing. A document that is just
  // null passes and gets the empty key, which is a real key and not the same as none.
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  std::vector<std::string> parts;
  if (j.is_object()) {
    auto rows = j.find("rows");
    if (rows != j.end() && !rows->is_null()) {
      if (!rows->is_array()) return std::nullopt;
      for (const auto& row : *rows) {
        if (!row.is_object() && !row.is_null()) return std::nullopt;
        std::string fields[3];
        const char* keys[3] = {"name", "state", "citizen_state"};
        for (int k = 0; k < 3 && row.is_object(); ++k) {
          auto it = row.find(keys[k]);
          if (it == row.end() || it->is_null()) continue;
          if (!it->is_string()) return std::nullopt;
          fields[k] = it->get<std::string>();
        }
        // A row with name "a", state "up" and no citizen_state gives "a", 0x1F, "up", 0x1F. The
        // separators stay for empty fields, so a text moving from one field to the next changes
        // the key.
        parts.push_back(fields[0] + '\x1f' + fields[1] + '\x1f' + fields[2]);
      }
    }
  }
  // Sorting keeps a mere reordering of the rows from counting as a moved state.
  std::sort(parts.begin(), parts.end());
  std::string key;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key.push_back('\x1e');
    key += parts[i];
  }
  return key;
}

namespace {

bool saysSleeping(std::string_view doc) {
  auto j = nlohmann::json::parse(doc, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("sleeping");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::shared_ptr<StatusMirror> StatusMirror::New(Config cfg) {
  return std::shared_ptr<StatusMirror>(new StatusMirror(std::move(cfg)));
}

// cfg_ has to stay declared before clock_ and floor_, which are initialised from it. A negative
// floor falls back to the default just as zero does.
StatusMirror::StatusMirror(Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.clock ? *cfg_.clock : base::SystemClock()),
      floor_(cfg_.floor > base::Duration::zero() ? cfg_.floor : kDefaultChangeFloor) {}

StatusMirror::~StatusMirror() { Close(); }

void StatusMirror::Close() {
  std::vector<std::shared_ptr<base::Timer>> timers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, lane] : lanes_) {
      if (lane.timer) timers.push_back(std::move(lane.timer));
      lane.timer.reset();
      // A flush that has already fired and is waiting for mu_ finds another number and returns.
      ++lane.timer_seq;
    }
  }
  for (const auto& t : timers) t->Stop();
  // Tasks are started under mu_ after a check of closed_, so none can join once it is set. Nothing
  // here cancels cfg_.ctx: a running push is waited for until its store call returns.
  tasks_.Wait();
}

bool StatusMirror::HasLane(const std::string& network_id) const {
  std::lock_guard lock(mu_);
  return lanes_.count(network_id) > 0;
}

bool StatusMirror::Offer(const std::string& doc) {
  // The callback runs before mu_ is taken, because it may take locks of its owner.
  std::vector<StatusTarget> targets = cfg_.targets ? cfg_.targets() : std::vector<StatusTarget>{};
  if (targets.empty()) return false;
  bool immediate = false;
  {
    std::lock_guard lock(mu_);
    doc_ = doc;
    immediate = stateMoved(doc);
  }
  if (saysSleeping(doc)) immediate = true;
  for (const StatusTarget& t : targets) schedule(t, immediate);
  return true;
}

bool StatusMirror::stateMoved(const std::string& doc) {
  auto key = StatusDocState(doc);
  if (!key) return false;
  // The first key never counts as moved; a new lane pushes at once anyway because it has no
  // last_push.
  const bool moved = state_seen_ && *key != state_;
  state_ = std::move(*key);
  state_seen_ = true;
  return moved;
}

void StatusMirror::schedule(const StatusTarget& t, bool immediate) {
  const std::string id = t.store->NetworkID();
  std::vector<std::shared_ptr<base::Timer>> stale;
  {
    std::lock_guard lock(mu_);
    if (closed_ || cfg_.ctx.Done() || !doc_) return;
    Lane& lane = lanes_[id];
    if (lane.pushing) {
      // The running push holds its own copy of an older document, so even an immediate offer is
      // only noted here.
      lane.again = true;
      return;
    }
    const base::SteadyTime now = clock_.Now();
    // With a floor of 30 s and a push begun at 100 s, an offer at 110 s arms a timer for 20 s, and
    // one at 130 s goes at once.
    if (immediate || !lane.last_push || now - *lane.last_push >= floor_) {
      std::string doc = begin(lane, stale);
      auto self = shared_from_this();
      if (auto st = tasks_.Go("status push", [self, t, doc] { self->push(t, doc); }); !st) {
        // Nothing runs: the lane is left free for the next offer.
        lane.pushing = false;
        // Otherwise the next offer would be held back for a push that never ran.
        lane.last_push.reset();
        if (cfg_.logf) cfg_.logf(fmt::format("status mirror: push to {}: {}", id, st.error()));
      }
    } else if (!lane.timer) {
      arm(id, lane, t, floor_ - (now - *lane.last_push));
    }
  }
  for (const auto& timer : stale) timer->Stop();
}

// Callers must have checked doc_, which is dereferenced here. Raising timer_seq disowns a timer
// that fired but has not got the lock yet: armed as 4, it finds 5 and does nothing.
std::string StatusMirror::begin(Lane& lane, std::vector<std::shared_ptr<base::Timer>>& stale) {
  if (lane.timer) stale.push_back(std::move(lane.timer));
  lane.timer.reset();
  ++lane.timer_seq;
  lane.pushing = true;
  lane.again = false;
  lane.last_push = clock_.Now();
  return *doc_;
}

void StatusMirror::arm(const std::string& network_id, Lane& lane, const StatusTarget& t,
                       base::Duration d) {
  (void)network_id;
  const uint64_t seq = ++lane.timer_seq;
  // A weak pointer, so that a pending timer does not keep the mirror alive.
  std::weak_ptr<StatusMirror> weak = weak_from_this();
  lane.timer = clock_.AfterFunc(d, [weak, t, seq] {
    if (auto self = weak.lock()) self->flush(t, seq);
  });
}

void StatusMirror::push(const StatusTarget& t, const std::string& doc) {
  const std::string id = t.store->NetworkID();
  auto [ctx, cancel] = base::WithTimeout(cfg_.ctx, kStatusPushTimeout, clock_);
  auto st = t.store->PutStatus(ctx, t.device_id, doc);
  cancel();
  if (!st && cfg_.logf) cfg_.logf(fmt::format("status mirror: push to {}: {}", id, st.error()));
  std::lock_guard lock(mu_);
  auto it = lanes_.find(id);
  if (it == lanes_.end()) return;
  Lane& lane = it->second;
  lane.pushing = false;
  const bool owed = !st || lane.again;
  lane.again = false;
  // This floor counts from the end of the push, while schedule counts from its start. For a push
  // from 100 s to 112 s the timer is due at 142 s, yet a new offer at 135 s goes at once and
  // replaces it.
  if (owed && !closed_ && !cfg_.ctx.Done() && !lane.timer) arm(id, lane, t, floor_);
}

void StatusMirror::flush(const StatusTarget& stale_target, uint64_t seq) {
  const std::string id = stale_target.store->NetworkID();
  // The store captured at arming may since have been replaced, so only its network ID is used.
  std::optional<StatusTarget> t = targetFor(id);
  std::vector<std::shared_ptr<base::Timer>> stale;
  {
    std::lock_guard lock(mu_);
    auto it = lanes_.find(id);
    if (it == lanes_.end()) return;
    Lane& lane = it->second;
    if (lane.timer_seq != seq) return;  // stopped or replaced since it was armed
    lane.timer.reset();
    if (!t) {
      // The network is no longer active: its lane goes, under the lock
      // that every other reader of the lanes holds.
      if (!lane.pushing) lanes_.erase(it);
      return;
    }
    if (closed_ || cfg_.ctx.Done() || !doc_) return;
    if (lane.pushing) {
      lane.again = true;
      return;
    }
    std::string doc = begin(lane, stale);
    auto self = shared_from_this();
    // A push can take its whole limit: it runs on a task of its own, never
    // on the clock's timer thread, which other timers share.
    if (auto st = tasks_.Go("status push", [self, t = *t, doc] { self->push(t, doc); }); !st) {
      lane.pushing = false;
      // No offer need follow a deferred push, so the lane arms its own retry.
      arm(id, lane, *t, floor_);
      if (cfg_.logf) cfg_.logf(fmt::format("status mirror: push to {}: {}", id, st.error()));
    }
  }
  for (const auto& timer : stale) timer->Stop();
}

std::optional<StatusTarget> StatusMirror::targetFor(const std::string& network_id) const {
  if (!cfg_.targets) return std::nullopt;
  for (StatusTarget& t : cfg_.targets()) {
    if (t.store && t.store->NetworkID() == network_id) return std::move(t);
  }
  return std::nullopt;
}

}  // namespace dovand
