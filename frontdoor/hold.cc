// The hold gate: holding a call, joining and leaving a spell, the watch.
#include "frontdoor/hold.h"

#include "frontdoor/server.h"

namespace frontdoor {

HoldGate::~HoldGate() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  watches_.Wait();
}

std::pair<std::pair<Peer, bool>, bool> HoldGate::look() const {
  std::pair<Peer, bool> road = cfg_.Only ? cfg_.Only() : std::pair<Peer, bool>{};
  bool usable = road.second && (!cfg_.HoldUsable || cfg_.HoldUsable(road.first));
  return {std::move(road), usable};
}

bool HoldGate::Hold(const base::Context& ctx) {
  const base::SteadyTime deadline = clock_.Now() + cfg_.HoldFor;
  // Set outside the lock: it runs at once on an ended context.
  auto gone = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    changed_.notify_all();
  });

  std::shared_ptr<Spell> spell;
  bool starts = false;
  {
    std::lock_guard lk(mu_);
    ++waiting_;
    if (!current_) {
      current_ = std::make_shared<Spell>();
      starts = true;
    }
    spell = current_;
    ++spell->calls;
  }
  if (starts) {
    base::SteadyTime start = clock_.Now();
    std::function<void(const HoldSpell&)> ended = cfg_.HoldWatch ? cfg_.HoldWatch() : nullptr;
    auto st =
        watches_.Go("frontdoor-hold", [this, spell, start, ended] { watch(spell, start, ended); });
    if (!st) {
      // No watch: the held calls go on when their time is up, and the next
      // call starts a fresh spell. The spell is told ended at once, so what
      // its watcher started for it (a pulse) ends too.
      int calls;
      {
        std::lock_guard lk(mu_);
        if (current_ == spell) current_.reset();
        calls = spell->calls;
      }
      if (ended) ended(HoldSpell{clock_.Since(start), calls, Peer{}, false});
    }
  }

  bool released;
  {
    std::unique_lock lk(mu_);
    clock_.WaitUntil(lk, changed_, deadline,
                     [&] { return spell->released || ctx.Done() || stopping_; });
    released = spell->released;
    --waiting_;
  }
  changed_.notify_all();  // the watch may be waiting for the last call to leave
  gone.Reset();
  return released || !ctx.Done();
}

void HoldGate::watch(std::shared_ptr<Spell> spell, base::SteadyTime start,
                     std::function<void(const HoldSpell&)> ended) {
  for (;;) {
    auto [road, usable] = look();
    HoldSpell end;
    {
      std::unique_lock lk(mu_);
      if (usable) {
        if (current_ == spell) current_.reset();
        spell->released = true;
        end = HoldSpell{clock_.Since(start), spell->calls, road.first, true};
      } else if (waiting_ == 0 || stopping_) {
        if (current_ == spell) current_.reset();
        end = HoldSpell{clock_.Since(start), spell->calls, Peer{}, false};
      } else {
        clock_.WaitFor(lk, changed_, kHoldLook, [&] { return stopping_; });
        continue;
      }
    }
    if (usable) changed_.notify_all();
    if (ended) ended(end);
    return;
  }
}

}  // namespace frontdoor
