// The hold gate: single-road calls that arrive while their road is not
// usable wait here, up to Config.HoldFor, and go on together as soon as it
// is. All calls held during one stretch share one spell, watched by one
// task that looks at the road every kHoldLook; the spell's end is told
// once, through the callback Config.HoldWatch gave when it began.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "frontdoor/config.h"

namespace frontdoor {

class HoldGate {
 public:
  // cfg must outlive the gate (the handler holds both).
  HoldGate(const Config& cfg, base::Clock& clock) : cfg_(cfg), clock_(clock) {}
  // Ends the watch tasks and joins them.
  ~HoldGate();
  HoldGate(const HoldGate&) = delete;
  HoldGate& operator=(const HoldGate&) = delete;

  // Holds one call until its road is usable or HoldFor has passed (true),
  // or the call's request ended first (false).
  bool Hold(const base::Context& ctx);

  // The road Only gives, and whether it may be used now.
  std::pair<std::pair<Peer, bool>, bool> look() const;

 private:
  // One spell's release signal and the calls that joined it.
  struct Spell {
    bool released = false;
    int calls = 0;
  };
  void watch(std::shared_ptr<Spell> spell, base::SteadyTime start,
             std::function<void(const HoldSpell&)> ended);

  const Config& cfg_;
  base::Clock& clock_;
  std::mutex mu_;  // guards current_, waiting_, stopping_; never held across a callback
  std::condition_variable changed_;  // a release, a caller gone, the gate stopping
  std::shared_ptr<Spell> current_;   // the running spell, if any
  int waiting_ = 0;                  // calls held right now
  bool stopping_ = false;
  base::TaskGroup watches_;
};

}  // namespace frontdoor
