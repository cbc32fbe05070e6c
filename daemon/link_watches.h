// The link door's watches: what a dark spell (a time without a road to the
// serving station) looked like, how soon the door answered again after
// something that can cut the road, and a rebind kick when calls with a
// road keep going unanswered.
//
//   Pulse           a 250 ms timer on a task of its own; its worst
//                   lateness shows whether the host scheduled this process
//                   (not the network's fault when it did not)
//   HopFactsOf      the road to the serving station in one line: its row,
//                   its polled tier, the sessions to it and to the hub, the
//                   LAN lane
//   HoldWatchFor    the door's HoldWatch: logs a dark spell of 1 s or more
//   ReconnectWatch  episodes opened by a cause ("start", "network change",
//                   the app's kicks, a stall), closed by the first answered
//                   call or after 120 s
//   StallWatch      10 unanswered calls with a road over 20 s or more kick
//                   a rebind, at most once a minute
//
// Locks: each watch's and each pulse's own, leaves; none is held while a
// line is logged, the facts are asked or the kick runs. Every time goes
// through the clock a watch is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "engine/engine.h"
#include "frontdoor/peer.h"
#include "syncer/tiers.h"

namespace dovand {

// The pulse's period, and the shortest dark spell worth a line.
inline constexpr base::Duration kPulseEvery = base::milliseconds(250);
inline constexpr base::Duration kDarkSpellLog = base::seconds(1);
// A pulse whose worst lateness stays under this ran on time.
inline constexpr base::Duration kPulseOnTime = base::milliseconds(100);
// How long a reconnect episode stays open.
inline constexpr base::Duration kReconnectBound = base::seconds(120);
// The stall watch: this many unanswered calls spanning this long kick, at
// most once per period.
inline constexpr base::Duration kStallSpan = base::seconds(20);
inline constexpr int kStallCalls = 10;
inline constexpr base::Duration kStallEvery = base::seconds(60);

// The causes that open a reconnect episode (a stall's kick brings its own
// sentence).
inline constexpr std::string_view kCauseStart = "start";
inline constexpr std::string_view kCauseNetworkChange = "network change";
inline constexpr std::string_view kCauseWakeKick = "the app's wake/network kick";
inline constexpr std::string_view kCauseRetryKick = "the app's retry kick";

using LogLine = std::function<void(std::string_view)>;
// The road's words in a line ("Studio (dev-...) by tunnel (direct)").
using RoadWords = std::function<std::string(const frontdoor::Peer&)>;

// What a pulse saw: its worst lateness and how long after its start.
struct PulseSeen {
  base::Duration worst{0};
  base::Duration at{0};
};

class Pulse {
 public:
  // Starts the task; a task that cannot start leaves a pulse that saw
  // nothing.
  Pulse(base::Duration period, base::Clock& clock);
  ~Pulse();  // ends it
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  // Stops the pulse (once) and gives what it saw.
  PulseSeen end();

 private:
  void run();

  const base::Duration period_;
  base::Clock& clock_;
  base::SteadyTime began_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable stop_cv_;
  bool stop_ = false;
  PulseSeen seen_;
  base::TaskGroup task_;
};

std::shared_ptr<Pulse> startPulse(base::Duration period, base::Clock& clock);
// An absent pulse gives zero and zero.
PulseSeen endPulse(const std::shared_ptr<Pulse>& p);
// "this process ran on time", or how late its timer ran and when.
std::string pulseWords(const PulseSeen& seen);
// "850 ms", "12.3 s", "1h5m0s".
std::string ago(base::Duration d);

// What the hop facts are made of, as the daemon read it.
struct HopView {
  std::vector<frontdoor::Peer> rows;
  std::vector<syncer::PeerTier> tiers;
  std::string authority;                             // the network's authority device
  std::vector<engine::PeerState> states;             // none without an engine
  std::optional<std::pair<bool, std::string>> lane;  // carries, reason; none without a lane
  base::WallTime now;
};
// The hop facts for the serving station's device id.
std::string HopFactsOf(std::string_view serving, const HopView& view);

// The link door's HoldWatch: at a spell's start it notes the facts for the
// serving station and starts a pulse; at the spell's end it ends the pulse
// and logs a spell of kDarkSpellLog or more.
std::function<std::function<void(const frontdoor::HoldSpell&)>()> HoldWatchFor(
    std::function<std::string()> serving, std::function<std::string(std::string_view)> facts,
    RoadWords road_words, LogLine logf, base::Clock& clock);

class ReconnectWatch : public std::enable_shared_from_this<ReconnectWatch> {
 public:
  struct Settings {
    LogLine logf;
    base::Clock* clock = nullptr;  // SystemClock() when null
    base::Duration bound = kReconnectBound;
    std::function<std::string()> facts;  // the serving station's hop facts; may be absent
    RoadWords road_words;
  };
  static std::shared_ptr<ReconnectWatch> New(Settings s);
  ~ReconnectWatch();
  ReconnectWatch(const ReconnectWatch&) = delete;
  ReconnectWatch& operator=(const ReconnectWatch&) = delete;

  // Opens an episode now, or adds the cause to the open one.
  void begin(std::string_view cause);
  // Opens an episode that began at a wall time (the daemon's birth).
  void beginAt(std::string_view cause, base::WallTime at);
  void observe(const frontdoor::CallEnd& e);
  // Ends the open episode's timer (waiting for one that runs) and pulse;
  // later causes open nothing. The owner calls it before what the facts
  // function reads goes away.
  void close();

 private:
  explicit ReconnectWatch(Settings s);
  void open(std::string_view cause, base::SteadyTime since);
  void expire(uint64_t gen);
  std::string hops(const std::shared_ptr<Pulse>& p, base::Duration took) const;
  void log(const std::string& line) const;

  const Settings s_;
  base::Clock& clock_;
  std::mutex mu_;  // guards the fields below
  std::shared_ptr<Pulse> pulse_;
  uint64_t seq_ = 0;
  uint64_t gen_ = 0;  // the open episode; 0 when none
  base::SteadyTime since_{};
  std::vector<std::string> causes_;
  base::Duration first_call_{-1};
  int calls_ = 0;
  std::shared_ptr<base::Timer> timer_;
  bool closed_ = false;
};

class StallWatch {
 public:
  struct Settings {
    base::Clock* clock = nullptr;  // SystemClock() when null
    std::function<void(const std::string& sentence)> kick;
    base::Duration span = kStallSpan;
    int calls = kStallCalls;
    base::Duration every = kStallEvery;
  };
  explicit StallWatch(Settings s);

  void observe(const frontdoor::CallEnd& e);

 private:
  const Settings s_;
  base::Clock& clock_;
  std::mutex mu_;  // guards the fields below
  base::SteadyTime since_{};
  int unanswered_ = 0;
  std::optional<base::SteadyTime> last_kick_;
};

}  // namespace dovand
