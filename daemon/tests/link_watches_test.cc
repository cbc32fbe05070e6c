// The link door's watches on a manual clock: the pulse and its words, the
// hop facts, the hold watch's dark line, reconnect episodes and the stall
// kick.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/link_watches.h"

namespace dovand {
namespace {

using base::milliseconds;
using base::seconds;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogLine Hook() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

// Moves the clock by total in pulse periods, each once the pulse (and the
// n - 1 other waiters or timers) is parked, so the pulse runs on time.
void Step(base::ManualClock& clock, base::Duration total, size_t n) {
  for (base::Duration d{0}; d < total; d += kPulseEvery) {
    ASSERT_TRUE(clock.AwaitBlocked(n));
    clock.Advance(std::min(kPulseEvery, total - d));
  }
}

std::string Road(const frontdoor::Peer& p) { return p.Name + " (" + p.DeviceID + ") by tunnel"; }

TEST(PulseTest, OnTimeOrLateAndItsWords) {
  base::ManualClock clock;
  auto on_time = startPulse(kPulseEvery, clock);
  Step(clock, seconds(2), 1);
  EXPECT_EQ(pulseWords(endPulse(on_time)), "this process ran on time");

  // Not scheduled for 400 ms after its fourth tick was due.
  auto late = startPulse(kPulseEvery, clock);
  Step(clock, milliseconds(750), 1);
  ASSERT_TRUE(clock.AwaitBlocked(1));
  clock.Advance(milliseconds(650));
  ASSERT_TRUE(clock.AwaitBlocked(1));
  PulseSeen seen = endPulse(late);
  EXPECT_EQ(seen.worst, milliseconds(400));
  EXPECT_EQ(pulseWords(seen),
            "this process's timer ran 400 ms late at +1.4 s (not scheduled: the host, not the "
            "network)");
  EXPECT_EQ(clock.Waiters(), 0u);  // ended for good
  EXPECT_EQ(endPulse(nullptr).worst, base::Duration(0));
  EXPECT_EQ(pulseWords({milliseconds(99), seconds(1)}), "this process ran on time");
}

TEST(PulseTest, Ago) {
  EXPECT_EQ(ago(milliseconds(850)), "850 ms");
  EXPECT_EQ(ago(milliseconds(12340)), "12.3 s");
  EXPECT_EQ(ago(base::minutes(65) + seconds(20)), "1h5m0s");
  EXPECT_EQ(ago(seconds(1)), "1.0 s");
}

TEST(HopFactsTest, Lines) {
  const base::WallTime now = base::WallTime(std::chrono::hours(24 * 365 * 56));
  HopView v;
  v.now = now;
  v.authority = "dev-hub";
  v.rows = {{.DeviceID = "dev-studio", .Name = "Studio", .Port = 4001, .Through = "dev-hub"},
            {.DeviceID = "dev-desk", .Port = 4002, .Tier = "direct"}};
  v.tiers = {{.device_id = "dev-studio", .tier = "direct"},
             {.device_id = "dev-studio", .tier = "unreachable", .reason = "cannot-punch"}};
  v.states = {{.DeviceID = "dev-hub", .LastHandshake = now - milliseconds(850)},
              {.DeviceID = "dev-other", .LastHandshake = now},
              {.DeviceID = "dev-studio"}};
  v.lane = std::pair<bool, std::string>{false, ""};
  EXPECT_EQ(HopFactsOf("", v), "no serving station learned");
  EXPECT_EQ(HopFactsOf("dev-studio", v),
            "row: chain through dev-hub; polled tier unreachable (cannot-punch); hub session: "
            "handshake 850 ms ago; serving session: no handshake; lan lane: no same-network door");

  // The serving station is the authority: one session part.
  v.authority = "dev-desk";
  v.states = {{.DeviceID = "dev-desk", .LastHandshake = now - seconds(12)}};
  v.tiers.clear();
  struct Case {
    bool carries;
    const char* reason;
    const char* lane;
  };
  for (const Case& c : {Case{true, "", "lan lane: carries"},
                        Case{true, "refused", "lan lane: would retry (last: refused)"},
                        Case{false, "no door", "lan lane: no door"}}) {
    v.lane = std::pair<bool, std::string>{c.carries, c.reason};
    EXPECT_EQ(
        HopFactsOf("dev-desk", v),
        fmt::format("row: tunnel (direct); serving session: handshake 12.0 s ago; {}", c.lane));
  }
  v.lane.reset();
  v.states.clear();
  EXPECT_EQ(HopFactsOf("dev-gone", v), "no row for dev-gone");
}

TEST(HoldWatchTest, OnlyASpellOfASecondOrMoreIsLogged) {
  base::ManualClock clock;
  Lines lines;
  int asked = 0;
  auto watch =
      HoldWatchFor([] { return std::string("dev-studio"); },
                   [&](std::string_view id) { return fmt::format("facts {} #{}", id, ++asked); },
                   Road, lines.Hook(), clock);
  auto short_end = watch();
  Step(clock, milliseconds(900), 1);
  short_end({.Took = milliseconds(900), .Calls = 1, .Usable = false});
  EXPECT_TRUE(lines.Take().empty());
  EXPECT_EQ(clock.Waiters(), 0u);  // its pulse ended all the same

  auto end = watch();
  Step(clock, milliseconds(1500), 1);
  end({.Took = milliseconds(1500),
       .Calls = 2,
       .Road = {.DeviceID = "dev-studio", .Name = "Studio"},
       .Usable = true});
  auto got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "link door: dark 1500 ms — held 2 calls for a road to the serving station; ended by a "
            "road: Studio (dev-studio) by tunnel; at the start: facts dev-studio #2; at the end: "
            "facts dev-studio #3; this process ran on time");

  auto left = watch();
  left({.Took = seconds(15), .Calls = 3, .Usable = false});
  got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(
      got[0].starts_with("link door: dark 15000 ms — held 3 calls for a road to the serving "
                         "station; ended by every held call left first (its bound, or the "
                         "page gave up); at the start: facts dev-studio #4;"))
      << got[0];
}

frontdoor::CallEnd Call(bool answered, base::Duration took = milliseconds(100),
                        base::Duration held = {}) {
  return {.Peer = {.DeviceID = "dev-studio", .Name = "Studio"},
          .Answered = answered,
          .Held = held,
          .Took = took};
}

TEST(ReconnectWatchTest, EpisodesAndTheirLines) {
  base::ManualClock clock;
  Lines lines;
  auto w = ReconnectWatch::New({.logf = lines.Hook(),
                                .clock = &clock,
                                .facts = [] { return std::string("the facts"); },
                                .road_words = Road});
  w->observe(Call(true));  // no episode: nothing
  EXPECT_TRUE(lines.Take().empty());

  // Two causes 3 s apart make one episode; answered 400 ms after: no hops.
  w->begin(kCauseNetworkChange);
  ASSERT_TRUE(clock.AwaitBlocked(2));  // the pulse and the bound's timer
  clock.Advance(seconds(3));
  ASSERT_TRUE(clock.AwaitBlocked(2));
  w->begin(kCauseRetryKick);
  w->begin(kCauseNetworkChange);
  clock.Advance(milliseconds(400));
  w->observe(Call(false, milliseconds(300)));
  w->observe(Call(true, milliseconds(500), milliseconds(200)));
  auto got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "link door: reconnected 3400 ms after network change, the app's retry kick: first call "
            "came 2900 ms in, 1 failed before the answer, the answer held 200 ms; Studio "
            "(dev-studio) by tunnel; hops: the facts; this process's timer ran 2750 ms late at "
            "+3.0 s (not scheduled: the host, not the network)");

  // Answered within a second: no hops.
  w->begin(kCauseWakeKick);
  Step(clock, milliseconds(400), 2);
  w->observe(Call(true, milliseconds(50)));
  got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "link door: reconnected 400 ms after the app's wake/network kick: first call came 350 "
            "ms in, 0 failed before the answer, the answer held 0 ms; Studio (dev-studio) by "
            "tunnel");

  // Two seconds, on time: hops with the facts and the pulse sentence.
  w->begin("a stall");
  Step(clock, seconds(2), 2);
  w->observe(Call(true));
  got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with("; hops: the facts; this process ran on time")) << got[0];

  // No call at all: the bound's line after 120 s.
  w->begin(kCauseNetworkChange);
  Step(clock, seconds(120), 2);
  got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "link door: no page call within 120000 ms after network change; nothing measured");

  // Calls, none answered.
  w->begin(kCauseNetworkChange);
  Step(clock, seconds(60), 2);
  w->observe(Call(false));
  w->observe(Call(false));
  Step(clock, seconds(60), 2);
  got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "link door: not reconnected 120000 ms after network change: 2 calls, none answered; "
            "hops: the facts; this process ran on time");
  EXPECT_EQ(clock.Waiters(), 0u);  // no pulse left running
}

TEST(ReconnectWatchTest, TheStartEpisodeCountsFromTheBirthAndALateTimerIsHarmless) {
  base::ManualClock clock;
  Lines lines;
  auto w = ReconnectWatch::New({.logf = lines.Hook(), .clock = &clock});
  const base::WallTime born = clock.WallNow();
  clock.Advance(seconds(30));
  w->beginAt(kCauseStart, born);
  clock.Advance(seconds(89));
  EXPECT_TRUE(lines.Take().empty());
  clock.Advance(seconds(1));
  auto got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "link door: no page call within 120000 ms after start; nothing measured");

  // Closed by an answer: its timer, when it comes, does nothing; the next
  // episode keeps a bound of its own.
  w->begin(kCauseNetworkChange);
  clock.Advance(seconds(1));
  w->observe(Call(true));
  EXPECT_EQ(lines.Take().size(), 1u);
  clock.Advance(seconds(130));
  EXPECT_TRUE(lines.Take().empty());
  w->begin(kCauseRetryKick);
  clock.Advance(seconds(119));
  EXPECT_TRUE(lines.Take().empty());
  clock.Advance(seconds(1));
  got = lines.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0],
      "link door: no page call within 120000 ms after the app's retry kick; nothing measured");
}

TEST(StallWatchTest, TenUnansweredOverTwentySecondsKickAtMostOnceAMinute) {
  base::ManualClock clock;
  std::vector<std::string> kicks;
  StallWatch w({.clock = &clock, .kick = [&](const std::string& s) { kicks.push_back(s); }});
  auto unanswered = [&](int n, base::Duration apart) {
    for (int i = 0; i < n; ++i) {
      if (i > 0) clock.Advance(apart);
      w.observe(Call(false));
    }
  };
  // No road: ignored.
  for (int i = 0; i < 20; ++i) w.observe({.Took = seconds(1)});

  // Nine over 30 s: nothing; the tenth kicks.
  unanswered(9, seconds(3));
  EXPECT_TRUE(kicks.empty());
  clock.Advance(seconds(6));
  w.observe(Call(false));
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0], "10 calls to Studio unanswered in 30 s");

  // An answered call restarts the count.
  clock.Advance(seconds(60));
  unanswered(9, seconds(3));
  w.observe(Call(true));
  clock.Advance(seconds(3));
  unanswered(9, seconds(3));
  EXPECT_EQ(kicks.size(), 1u);

  // Ten within 5 s: nothing until the run spans 20 s.
  w.observe(Call(true));
  unanswered(10, milliseconds(500));
  EXPECT_EQ(kicks.size(), 1u);
  clock.Advance(seconds(15) + milliseconds(500));
  w.observe(Call(false));
  ASSERT_EQ(kicks.size(), 2u);
  EXPECT_EQ(kicks[1], "11 calls to Studio unanswered in 20 s");

  // Due again 40 s after that kick: waits for the minute, then kicks.
  unanswered(10, seconds(4));
  clock.Advance(seconds(4));
  w.observe(Call(false));  // 40 s after the kick
  EXPECT_EQ(kicks.size(), 2u);
  clock.Advance(seconds(20));
  w.observe({.Peer = {.DeviceID = "dev-nameless"}, .Answered = false});
  ASSERT_EQ(kicks.size(), 3u);
  EXPECT_EQ(kicks[2], "12 calls to dev-nameless unanswered in 60 s");
}

TEST(LinkWatchesDaemonTest, AStallKicksARebindAndOpensAnEpisodeWithItsSentence) {
  base::ManualClock clock;
  Lines lines;
  Options o;
  o.DataDir = "/nonexistent/link-watches";  // New touches no file
  o.BackendPort = 8080;
  o.Logger = lines.Hook();
  auto d = Daemon::New(o, {.clock = &clock});
  ASSERT_TRUE(d) << d.error().text();
  for (int i = 0; i < 10; ++i) {
    if (i > 0) clock.Advance(seconds(3));
    (*d)->observeLinkCall(Call(false));
  }
  // The kick's poll runs on a task of its own; without an overlay it has
  // nothing to do.
  (*d)->beginReconnect(kCauseNetworkChange);
  clock.Advance(seconds(2));
  (*d)->observeLinkCall(Call(true, milliseconds(100), seconds(1)));
  ASSERT_TRUE((*d)->Close().has_value());
  auto got = lines.Take();
  ASSERT_EQ(got.size(), 2u) << testing::PrintToString(got);
  EXPECT_EQ(got[0], "link door: 10 calls to Studio unanswered in 27 s; rebinding the road");
  // The pulse's last words depend on when its timer ran against the
  // stepped clock (on time, or late by the step); the rest is fixed.
  const std::string fixed =
      "link door: reconnected 2000 ms after 10 calls to Studio unanswered in 27 s, network "
      "change: first call came 1900 ms in, 0 failed before the answer, the answer held 1000 "
      "ms; Studio (dev-studio) by tunnel; hops: no serving station learned; this process";
  EXPECT_TRUE(got[1].starts_with(fixed)) << got[1];
}

}  // namespace
}  // namespace dovand
