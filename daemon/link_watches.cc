// The pulse, the hop facts, the hold watch and the reconnect and stall
// watches of the link door.
#include "daemon/link_watches.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace dovand {
namespace {

// Times the gaps in the link door's road and turns them into log lines or a kick. HoldWatchFor and
// ReconnectWatch run a Pulse beside what they measure, then put its words next to the hop facts,
// so that a late process can be told from a slow network. StallWatch counts finished calls and
// needs no timer. ReconnectWatch and StallWatch change their state under their own mutex, copy out
// what a line needs, and log or call out after unlocking.
int64_t millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// The task starts in the body, when every member is built, because run() uses them at once.
Pulse::Pulse(base::Duration period, base::Clock& clock)
    : period_(period), clock_(clock), began_(clock.Now()) {
  (void)task_.Go("link-pulse", [this] { run(); });
}

// The task works on this object, so it has to be over before the members go.
Pulse::~Pulse() { (void)end(); }

void Pulse::run() {
  std::unique_lock lk(mu_);
  // With a 250 ms period the first tick is due at +250 ms. Waking at +400 ms records worst = 150
  // ms and at = 400 ms.
  base::SteadyTime due = began_ + period_;
  for (;;) {
    if (clock_.WaitUntil(lk, stop_cv_, due, [&] { return stop_; })) return;
    const base::SteadyTime now = clock_.Now();
    const base::Duration late = now - due;
    // The strict comparison keeps the earliest of equally late ticks.
    if (late > base::Duration::zero() && late > seen_.worst) {
      seen_.worst = late;
      seen_.at = now - began_;
    }
    // Counted from the actual wake, not from the old due time, so one long delay is not charged
    // again to the ticks after it.
    due = now + period_;
  }
}

PulseSeen Pulse::end() {
  {
    // stop_ changes under mu_ so that the wake-up cannot fall between the task's test of stop_ and
    // its sleep.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // Waits without mu_, which run() needs in order to return. The destructor calls end() again
  // after endPulse, so a second call must be harmless; it returns the same seen_.
  task_.Wait();
  std::lock_guard lk(mu_);
  return seen_;
}

std::shared_ptr<Pulse> startPulse(base::Duration period, base::Clock& clock) {
  return std::make_shared<Pulse>(period, clock);
}

PulseSeen endPulse(const std::shared_ptr<Pulse>& p) { return p ? p->end() : PulseSeen{}; }

std::string pulseWords(const PulseSeen& seen) {
  // Exactly 100 ms already counts as late. A worst of 150 ms at 400 ms reads "150 ms late at +0.4
  // s".
  if (seen.worst < kPulseOnTime) return "this process ran on time";
  return fmt::format(
      "this process's timer ran {} ms late at +{:.1f} s (not scheduled: the host, not the "
      "network)",
      millis(seen.worst), std::chrono::duration<double>(seen.at).count());
}

std::string ago(base::Duration d) {
  // A negative span, possible when the wall clock was set back, also lands here and prints as
  // negative milliseconds.
  if (d < base::seconds(1)) return fmt::format("{} ms", millis(d));
  // From one hour up the value is rounded to whole minutes; below that it stays in seconds, so ten
  // minutes read "600.0 s".
  if (d >= base::hours(1)) {
    return base::FormatDuration(std::chrono::round<std::chrono::minutes>(d));
  }
  return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

std::string HopFactsOf(std::string_view serving, const HopView& view) {
  if (serving.empty()) return "no serving station learned";
  std::vector<std::string> parts;
  // Points into view.rows and is used only while the view is alive. The first row with the id is
  // taken.
  const frontdoor::Peer* row = nullptr;
  for (const auto& r : view.rows) {
    if (r.DeviceID == serving) {
      row = &r;
      break;
    }
  }
  if (!row) {
    parts.push_back(fmt::format("no row for {}", serving));
  } else if (!row->Through.empty()) {
    parts.push_back("row: chain through " + row->Through);
  } else {
    parts.push_back("row: tunnel (" + row->Tier + ")");
  }
  const syncer::PeerTier* tier = nullptr;
  for (const auto& t : view.tiers) {
    // No break here: if the device is listed more than once, the last entry is used.
    if (t.device_id == serving) tier = &t;
  }
  if (tier) {
    std::string p = "polled tier " + tier->tier;
    if (!tier->reason.empty()) p += " (" + tier->reason + ")";
    parts.push_back(std::move(p));
  }
  for (const auto& st : view.states) {
    std::string_view label;
    // Tested before the authority, so a serving station that is also the authority gets the
    // serving label, not both.
    if (st.DeviceID == serving) {
      label = "serving session";
    } else if (!view.authority.empty() && st.DeviceID == view.authority) {
      label = "hub session";
    } else {
      continue;
    }
    // A zero time means no handshake; subtracting it from now would print a meaningless age.
    if (base::IsZeroTime(st.LastHandshake)) {
      parts.push_back(fmt::format("{}: no handshake", label));
    } else {
      parts.push_back(fmt::format("{}: handshake {} ago", label, ago(view.now - st.LastHandshake)));
    }
  }
  // An absent lane adds no part at all, unlike a lane that is there but does not carry.
  if (view.lane) {
    const auto& [carries, reason] = *view.lane;
    if (carries && reason.empty()) {
      parts.push_back("lan lane: carries");
    } else if (carries) {
      parts.push_back("lan lane: would retry (last: " + reason + ")");
    } else if (!reason.empty()) {
      parts.push_back("lan lane: " + reason);
    } else {
      parts.push_back("lan lane: no same-network door");
    }
  }
  return base::Join(parts, "; ");
}

std::function<std::function<void(const frontdoor::HoldSpell&)>()> HoldWatchFor(
    std::function<std::string()> serving, std::function<std::string(std::string_view)> facts,
    RoadWords road_words, LogLine logf, base::Clock& clock) {
  // Works in two steps: the function returned here runs when a spell starts, and the one it
  // returns runs when that spell ends. The clock is held by reference and must outlive both.
  return [serving, facts, road_words, logf,
          &clock]() -> std::function<void(const frontdoor::HoldSpell&)> {
    // The id is read once per spell, so the facts at the start and at the end are about the same
    // station even if the serving station changes in between.
    const std::string id = serving ? serving() : "";
    const std::string at_start = facts ? facts(id) : "";
    auto pulse = startPulse(kPulseEvery, clock);
    // The callback shares ownership of the pulse, so dropping it uncalled still stops the pulse
    // through its destructor.
    return [id, at_start, pulse, facts, road_words, logf](const frontdoor::HoldSpell& spell) {
      // Comes before the length test, so that a spell too short to log stops its pulse too.
      const PulseSeen seen = endPulse(pulse);
      if (spell.Took < kDarkSpellLog || !logf) return;
      const std::string ended =
          spell.Usable ? "a road: " + (road_words ? road_words(spell.Road) : spell.Road.DeviceID)
                       : "every held call left first (its bound, or the page gave up)";
      logf(fmt::format(
          "link door: dark {} ms — held {} calls for a road to the serving station; ended by {}; "
          "at the start: {}; at the end: {}; {}",
          millis(spell.Took), spell.Calls, ended, at_start, facts ? facts(id) : "",
          pulseWords(seen)));
    };
  };
}

std::shared_ptr<ReconnectWatch> ReconnectWatch::New(Settings s) {
  // Plain new because the constructor is private to make_shared. A shared_ptr has to own the
  // watch, since open() calls weak_from_this().
  return std::shared_ptr<ReconnectWatch>(new ReconnectWatch(std::move(s)));
}

ReconnectWatch::ReconnectWatch(Settings s)
    : s_(std::move(s)), clock_(s_.clock ? *s_.clock : base::SystemClock()) {}

ReconnectWatch::~ReconnectWatch() { close(); }

void ReconnectWatch::close() {
  std::shared_ptr<base::Timer> timer;
  std::shared_ptr<Pulse> pulse;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // With no open episode, an expire() that is already on its way returns at its generation
    // check.
    gen_ = 0;
    timer = std::move(timer_);
    pulse = std::move(pulse_);
  }
  // Stopped after unlocking: Stop waits for a running callback, and that callback takes mu_ in
  // expire().
  if (timer) timer->Stop();
  (void)endPulse(pulse);
}

void ReconnectWatch::log(const std::string& line) const {
  if (s_.logf) s_.logf(line);
}

void ReconnectWatch::begin(std::string_view cause) { open(cause, clock_.Now()); }

void ReconnectWatch::beginAt(std::string_view cause, base::WallTime at) {
  // Carries a wall time over to the steady clock by its age: a birth 5 s ago becomes now minus 5
  // s, which leaves 115 s of a 120 s bound.
  open(cause, clock_.Now() - (clock_.WallNow() - at));
}

void ReconnectWatch::open(std::string_view cause, base::SteadyTime since) {
  std::shared_ptr<base::Timer> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // One episode at a time. A further cause is noted once by its text and moves neither the start
    // nor the deadline.
    if (gen_ != 0) {
      if (std::find(causes_.begin(), causes_.end(), cause) == causes_.end()) {
        causes_.emplace_back(cause);
      }
      return;
    }
    // seq_ only grows, so a timer left from an earlier episode cannot match this one.
    gen_ = ++seq_;
    since_ = since;
    causes_ = {std::string(cause)};
    // Below zero means no call yet; zero is a real arrival time.
    first_call_ = base::Duration(-1);
    calls_ = 0;
    // pulse_ is empty at this point, since observe(), expire() and close() move it out when they
    // end an episode. Without facts no pulse words are printed, so none is started.
    if (s_.facts) pulse_ = startPulse(kPulseEvery, clock_);
    base::Duration left = s_.bound - (clock_.Now() - since);
    // An episode that began longer ago than the bound expires at once instead of arming a negative
    // delay.
    if (left < base::Duration::zero()) left = base::Duration::zero();
    // A strong pointer in the callback would form a cycle with timer_ and keep the watch alive.
    std::weak_ptr<ReconnectWatch> weak = weak_from_this();
    old = std::exchange(timer_, clock_.AfterFunc(left, [weak, gen = gen_] {
      if (auto w = weak.lock()) w->expire(gen);
    }));
  }
  // An earlier episode's timer (its episode closed): it would do nothing.
  if (old) old->Stop();
}

void ReconnectWatch::observe(const frontdoor::CallEnd& e) {
  std::shared_ptr<Pulse> pulse;
  base::Duration in{0}, first{0};
  int calls = 0;
  std::string causes;
  {
    std::lock_guard lk(mu_);
    if (gen_ == 0) return;
    in = clock_.Now() - since_;
    // The call is seen at its end, so its arrival is worked back: an end at 3000 ms after 800 ms
    // of work arrived at 2200 ms. A call that began before the episode counts as arriving at 0.
    base::Duration arrived = in - e.Took;
    if (arrived < base::Duration::zero()) arrived = base::Duration::zero();
    // Calls may end in another order than they came, so the smallest arrival is kept.
    if (first_call_ < base::Duration::zero() || first_call_ > arrived) first_call_ = arrived;
    ++calls_;
    if (!e.Answered) return;
    // Closed before unlocking, so neither the timer nor another answered call can report the same
    // episode again. The timer stays armed and finds its generation gone.
    gen_ = 0;
    pulse = std::move(pulse_);
    first = first_call_;
    calls = calls_;
    causes = base::Join(causes_, ", ");
  }
  const std::string road = s_.road_words ? s_.road_words(e.Peer) : e.Peer.DeviceID;
  const std::string tail = hops(pulse, in);
  // The answering call is in the count as well, hence calls - 1: three calls mean two failures.
  log(fmt::format(
      "link door: reconnected {} ms after {}: first call came {} ms in, {} failed before the "
      "answer, the answer held {} ms; {}{}",
      millis(in), causes, millis(first), calls - 1, millis(e.Held), road, tail));
}

std::string ReconnectWatch::hops(const std::shared_ptr<Pulse>& p, base::Duration took) const {
  // Ended first, so the pulse stops even when the result is empty, as it is for a reconnect under
  // 1 s.
  const PulseSeen seen = endPulse(p);
  if (!s_.facts || took < base::seconds(1)) return "";
  return "; hops: " + s_.facts() + "; " + pulseWords(seen);
}

void ReconnectWatch::expire(uint64_t gen) {
  std::shared_ptr<Pulse> pulse;
  int calls = 0;
  std::string causes;
  {
    std::lock_guard lk(mu_);
    // Episode 1's timer firing while episode 2 is open finds gen_ = 2 and leaves it alone.
    if (gen_ == 0 || gen_ != gen) return;
    gen_ = 0;
    pulse = std::move(pulse_);
    calls = calls_;
    causes = base::Join(causes_, ", ");
  }
  // Unanswered calls point at the road; no calls at all say nothing about it, so that case gets
  // its own line without facts.
  if (calls > 0) {
    const std::string tail = hops(pulse, s_.bound);
    log(fmt::format("link door: not reconnected {} ms after {}: {} calls, none answered{}",
                    millis(s_.bound), causes, calls, tail));
    return;
  }
  (void)endPulse(pulse);
  log(fmt::format("link door: no page call within {} ms after {}; nothing measured",
                  millis(s_.bound), causes));
}

StallWatch::StallWatch(Settings s)
    : s_(std::move(s)), clock_(s_.clock ? *s_.clock : base::SystemClock()) {}

void StallWatch::observe(const frontdoor::CallEnd& e) {
  // A call without a peer had no road to judge, so it neither adds to the run nor clears it.
  if (e.Peer.DeviceID.empty()) return;
  int run = 0;
  base::Duration took{0};
  {
    std::lock_guard lk(mu_);
    if (e.Answered) {
      // Clears the run but keeps last_kick_, so the kick limit holds across runs.
      unanswered_ = 0;
      return;
    }
    const base::SteadyTime now = clock_.Now();
    if (unanswered_ == 0) since_ = now;
    ++unanswered_;
    took = now - since_;
    // With the defaults and a failure every 2 s, the tenth comes at 18 s and is not due; the
    // eleventh, at 20 s, kicks. While the limit still holds a kick back, the run keeps growing.
    const bool due = unanswered_ >= s_.calls && took >= s_.span &&
                     (!last_kick_ || now - *last_kick_ >= s_.every);
    if (!due) return;
    last_kick_ = now;
    run = unanswered_;
    // The next kick needs a whole new run.
    unanswered_ = 0;
  }
  if (!s_.kick) return;
  const std::string& name = e.Peer.Name.empty() ? e.Peer.DeviceID : e.Peer.Name;
  s_.kick(fmt::format("{} calls to {} unanswered in {} s", run, name,
                      std::chrono::duration_cast<std::chrono::seconds>(took).count()));
}

}  // namespace dovand
