// The front door's waits over real loopback sockets, on a manual clock
// where they are long: the name memory and its 10 s await, the per-road
// bound, and single-road mode (waiting page, the fence's refusal from
// upstream, the hold, the keep, the observed call ends).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "frontdoor/tests/door_fixture.h"
#include "netio/kernel.h"

namespace frontdoor::test {
namespace {

// Steps the manual clock to its next waiter until done is ready.
template <class T>
T StepUntil(base::ManualClock& clock, std::future<T>& done) {
  // The zero wait only polls, so clock steps and the call's real socket work can interleave. The
  // loop has no limit of its own: a future that never gets ready hangs the test.
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    clock.AdvanceToNext(base::milliseconds(50));
  }
  // get() empties the future, so a second StepUntil on the same one is not possible.
  return done.get();
}

// The reads of the peer list are counted against the manual clock, so the test checks how often
// the door looks as well as what it answers.
TEST(NameMemoryTest, AKnownLabelIsAwaitedAndAnOldOneForgotten) {
  httptest::Server studio(Echo("studio"));
  const Peer row{.DeviceID = "dev-aaaaaaaaaaaa", .Name = "Studio", .Port = studio.Port()};
  base::ManualClock clock;
  Rows rows;
  Log log;
  Config cfg;
  cfg.Peers = rows.Hook();
  cfg.Logf = log.Hook();
  cfg.Clock = &clock;
  auto door = Door(std::move(cfg));
  auto ask = [&] {
    return std::async(std::launch::async,
                      [&] { return Ask(door->Port(), "studio.wendle.localhost:3737"); });
  };

  // Seen, gone for five minutes, back after two seconds of looks.
  rows.Set({row});
  // This answer is what puts the label in the door's memory. Without it the later calls would have
  // no known name to wait for.
  EXPECT_EQ(Ask(door->Port(), "studio.wendle.localhost").status, 200);
  rows.Set({});
  clock.Advance(base::minutes(5));
  // Reads are compared with a count taken just before the call, since the earlier calls have read
  // the list too.
  int before = rows.Reads();
  auto back = ask();
  // The call has to be parked on the clock before each step. A step taken too early would pass
  // with nobody waiting, and the number of looks would no longer follow from the number of steps.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clock.AwaitBlocked(1));
    clock.Advance(kHoldLook);
  }
  // The last step wakes the door's thread, which reads the list a little later in real time. The
  // row must stay away until that 20th look is done, or that look would already find it and the
  // count below would be one short. The wait gives up after about 5 s.
  for (int i = 0; i < 1000 && rows.Reads() - before < 1 + 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  rows.Set({row});
  Answer a = StepUntil(clock, back);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(Contains(a.body, "studio GET /")) << a.body;
  EXPECT_EQ(rows.Reads() - before, 1 + 21);  // the request's own read, then one a look

  // Gone and not back within 10 s: 100 looks, then the label's own sentence.
  rows.Set({});
  before = rows.Reads();
  auto gone = ask();
  a = StepUntil(clock, gone);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "studio's Wendle has no road from this device right now\n");
  EXPECT_EQ(rows.Reads() - before, 1 + 100);
  EXPECT_TRUE(
      log.Has("frontdoor: front door: studio's Wendle left the list and did not come back in 10s"))
      << log.All();

  // Last seen eleven minutes ago: forgotten, the landing page with 404 at once.
  clock.Advance(base::minutes(11));
  // This call runs on the test's own thread, with nobody stepping the clock. It returns only
  // because a forgotten label is not awaited.
  a = Ask(door->Port(), "studio.wendle.localhost");
  EXPECT_EQ(a.status, 404);
  EXPECT_TRUE(Contains(a.body, "Wendles on this network"));
}

// A station that holds every request until the test lets heads, then
// bodies, go.
struct SlowStation {
  // The handler passes two gates, one before the head and one before the rest of the body, so a
  // test can hold calls in either state.
  SlowStation()
      : srv([this](http::ResponseWriter& w, http::Request& r) {
          std::unique_lock lk(mu);
          ++arrived;
          changed.notify_all();
          changed.wait(lk, [&] { return heads || r.ctx.Done(); });
          // The lock is dropped for the writes, so a slow socket does not stop the other handlers
          // or the test from using the shared state.
          lk.unlock();
          (void)w.Write("head ");
          (void)w.Flush();
          // The first part was flushed before this wait, so the door has an answer head while the
          // body is still open.
          lk.lock();
          changed.wait(lk, [&] { return bodies || r.ctx.Done(); });
          lk.unlock();
          (void)w.Write("body\n");
        }) {}
  // Handlers still parked at a gate are let through before the server is torn down, also when a
  // test ends early on a failed ASSERT.
  ~SlowStation() { Let(true, true); }
  int Arrived() {
    std::lock_guard lk(mu);
    return arrived;
  }
  // Waits in real time, at most 20 s, and returns false when fewer than n requests came.
  bool AwaitArrived(int n) {
    std::unique_lock lk(mu);
    return changed.wait_for(lk, std::chrono::seconds(20), [&] { return arrived >= n; });
  }
  // Gates open but do not close again: passing false leaves a gate as it was. All waiters are
  // woken, since they may stand at different gates.
  void Let(bool h, bool b) {
    std::lock_guard lk(mu);
    heads = heads || h;
    bodies = bodies || b;
    changed.notify_all();
  }
  std::mutex mu;
  std::condition_variable changed;
  int arrived = 0;
  bool heads = false, bodies = false;
  // Declared last, so it starts after the mutex, the condition and the flags its handler uses, and
  // is destroyed before them.
  httptest::Server srv;
};

TEST(BoundTest, The33rdCallWaitsForAnAnswerHeadAndALeavingOneIsNotSent) {
  SlowStation station;
  Rows rows;
  rows.Set({{.DeviceID = "dev-aaaaaaaaaaaa", .Name = "Studio", .Port = station.srv.Port()}});
  Log log;
  Config cfg;
  cfg.Peers = rows.Hook();
  cfg.Logf = log.Hook();
  auto door = Door(std::move(cfg));
  auto ask = [&] {
    return std::async(std::launch::async,
                      [&] { return Ask(door->Port(), "studio.wendle.localhost"); });
  };

  std::vector<std::future<Answer>> first;
  for (int i = 0; i < kUpstreamConnsPerPeer; ++i) first.push_back(ask());
  // The bound must be full before the next call starts. Otherwise that call could take one of the
  // first slots and would not have to wait.
  ASSERT_TRUE(station.AwaitArrived(kUpstreamConnsPerPeer));
  auto waiting = ask();

  // A caller that gives up while it waits for a slot: its call fails, not sent.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto leaving = std::async(std::launch::async, [&, c = ctx] {
    return Ask(door->Port(), "studio.wendle.localhost", "/leaving", {}, "GET", c);
  });
  // Gives the leaving call real time to reach the door and queue for a slot. Cancelled earlier, it
  // might never get there, and no not-sent line would be logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel();
  EXPECT_EQ(leaving.get().status, -1);
  // The caller returns as soon as its context is cancelled, while the door logs on a thread of its
  // own, so the line is polled for, for about 2 s.
  for (int i = 0; i < 200 && !Contains(log.All(), "(not-sent)"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log.Has("frontdoor: proxy to Studio (not-sent): context canceled")) << log.All();
  // The count has not moved: neither the waiting call nor the leaving one reached the station.
  EXPECT_EQ(station.Arrived(), kUpstreamConnsPerPeer);

  // Heads arrive while the bodies still stream: the waiting call goes on.
  station.Let(true, false);
  // The bodies are still held here, so one more arrival proves that a slot is given back at the
  // answer head and not at the end of the body.
  EXPECT_TRUE(station.AwaitArrived(kUpstreamConnsPerPeer + 1));
  station.Let(true, true);
  for (auto& f : first) EXPECT_EQ(f.get().body, "head body\n");
  EXPECT_EQ(waiting.get().body, "head body\n");
}

// A single-road door whose road a test switches on and off.
struct Road {
  // The door reads the road from its own threads while a test changes it, so both sides take the
  // lock and the hook returns a copy. The hook keeps a pointer to this object, which therefore has
  // to outlive the door.
  std::mutex mu;
  Peer road;
  bool found = false;
  void Set(Peer p, bool f) {
    std::lock_guard lk(mu);
    road = std::move(p);
    found = f;
  }
  std::function<std::pair<Peer, bool>()> Hook() {
    return [this] {
      std::lock_guard lk(mu);
      return std::pair<Peer, bool>{road, found};
    };
  }
};

// Collects the call ends the door reports. The hook points back here, so this too must outlive the
// door.
struct Ends {
  std::mutex mu;
  std::vector<CallEnd> ends;
  std::function<void(const CallEnd&)> Hook() {
    return [this](const CallEnd& e) {
      std::lock_guard lk(mu);
      ends.push_back(e);
    };
  }
  std::vector<CallEnd> Take() {
    std::lock_guard lk(mu);
    // Taking also empties the list, so each part of a test counts its own calls from zero.
    return std::exchange(ends, {});
  }
};

const http::Header kNavigate = Headers({{"Sec-Fetch-Mode", "navigate"}});

TEST(SingleRoadTest, TheWaitingPageOnlyForPageLoads) {
  // found starts as false, so the door has no road until Set is called further down.
  Road road;
  Config cfg;
  cfg.Only = road.Hook();
  cfg.WaitPage = true;
  cfg.NoRoad = [] { return std::string("no serving station learned yet"); };
  auto door = Door(std::move(cfg));
  struct Case {
    std::string method;
    http::Header h;
    bool page;
  };
  // Sec-Fetch-Mode is matched without regard to case and outranks Accept: "cors" with "text/html"
  // is no page load. Accept decides where the mode is absent, and a POST does not count even with
  // "navigate".
  const Case cases[] = {
      {"GET", kNavigate, true},
      {"HEAD", Headers({{"Sec-Fetch-Mode", "NAVIGATE"}}), true},
      {"GET", Headers({{"Accept", "  text/html,application/xhtml+xml"}}), true},
      {"GET", Headers({{"Sec-Fetch-Mode", "cors"}, {"Accept", "text/html"}}), false},
      {"GET", Headers({{"Accept", "application/json"}}), false},
      {"POST", kNavigate, false},
  };
  for (const Case& c : cases) {
    Answer a = Ask(door->Port(), "link.example.test", "/", c.h, c.method);
    EXPECT_EQ(a.status, 503) << c.method;
    EXPECT_EQ(a.header.Get("Retry-After"), "3");
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    if (c.page) {
      EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
      // An answer to HEAD has no body, so that row is checked by its headers alone.
      if (c.method == "GET") {
        EXPECT_TRUE(Contains(a.body, "<meta http-equiv=\"refresh\" content=\"3\">")) << a.body;
        EXPECT_TRUE(Contains(a.body, "<title>Waiting for the road</title>"));
        EXPECT_TRUE(Contains(a.body, "<h1>Waiting for the road to the Wendle</h1>"));
        EXPECT_TRUE(Contains(a.body, "<p>no serving station learned yet.</p>"));
        EXPECT_TRUE(Contains(a.body, "This page tries again every 3 seconds."));
      }
    } else {
      EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.body, "no serving station learned yet\n");
    }
  }

  // A road that fails: the page load waits with the outcome, others get 502.
  auto closed = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(closed);
  int dead = std::stoi(http::SplitHostPort((*closed)->LocalAddr().text)->second);
  (void)(*closed)->Close();
  road.Set({.DeviceID = "dev-aaaaaaaaaaaa", .Name = "Studio", .Port = dead, .Tier = "direct"},
           true);
  Answer page = Ask(door->Port(), "link.example.test", "/", kNavigate);
  EXPECT_EQ(page.status, 503);
  // The connection failed before the request went out, so the outcome is "not-sent". The page
  // shows the same sentence as the plain answer below, with its apostrophe escaped for HTML.
  EXPECT_EQ(page.header.Get("X-ZELT-Upstream-Outcome"), "not-sent");
  EXPECT_TRUE(Contains(page.body, "<p>cannot reach Studio&#39;s Wendle right now (direct).</p>"))
      << page.body;
  Answer api = Ask(door->Port(), "link.example.test", "/api/x");
  EXPECT_EQ(api.status, 502);
  EXPECT_EQ(api.body, "cannot reach Studio's Wendle right now (direct)\n");
}

TEST(SingleRoadTest, TheFencesRefusalIsKnownByItsBodyAndReachesOthersWhole) {
  const std::string fenced =
      "this device's calls come through the CDN; this door answers it the network's control "
      "routes only\n";
  // Both paths answer 403, so the status cannot tell them apart. The fence's answer also has text
  // after the known sentence, so a comparison with the whole body would miss it.
  httptest::Server hub([&](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(403);
    (void)w.Write(r.url.path == "/fenced" ? fenced + "and more after it" : "not for you\n");
  });
  Road road;
  road.Set({.DeviceID = "dev-aaaaaaaaaaaa",
            .Name = "Studio",
            .Port = hub.Port(),
            .Through = "dev-0000authority"},
           true);
  Ends ends;
  Log log;
  Config cfg;
  cfg.Only = road.Hook();
  cfg.WaitPage = true;
  cfg.Observe = ends.Hook();
  cfg.Logf = log.Hook();
  auto door = Door(std::move(cfg));

  Answer page = Ask(door->Port(), "link.example.test", "/fenced", kNavigate);
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.header.Get("Retry-After"), "3");
  EXPECT_TRUE(Contains(page.body,
                       "<p>the road to Studio runs through dev-0000authority, which answers this "
                       "device only through the CDN; waiting for this device&#39;s own lane to "
                       "Studio.</p>"))
      << page.body;
  EXPECT_TRUE(
      log.Has("frontdoor: proxy to Studio through dev-0000authority: the hub's fence "
              "answered a page load; it waits for this device's own lane"))
      << log.All();

  // Without the navigate header the refusal goes to the caller. The door has to read the body's
  // start to know it, and those bytes must still arrive, followed by the rest.
  Answer api = Ask(door->Port(), "link.example.test", "/fenced");
  EXPECT_EQ(api.status, 403);
  EXPECT_EQ(api.body, fenced + "and more after it");
  // A page load whose 403 has another body gets that answer unchanged, not the waiting page.
  Answer other = Ask(door->Port(), "link.example.test", "/other", kNavigate);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, "not for you\n");

  // The calls ran one after another, so the ends are in call order. The fence's refusal counts as
  // not answered even where it was passed on, while an ordinary 403 counts as answered.
  auto got = ends.Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].Answered);
  EXPECT_FALSE(got[1].Answered);
  EXPECT_TRUE(got[2].Answered);
  EXPECT_EQ(got[2].Peer.DeviceID, "dev-aaaaaaaaaaaa");
}

TEST(SingleRoadTest, HeldCallsGoOnTogetherWhenTheRoadComesBack) {
  httptest::Server studio(Echo("studio"));
  const Peer row{.DeviceID = "dev-aaaaaaaaaaaa", .Name = "Studio", .Port = studio.Port()};
  base::ManualClock clock;
  Road road;
  Ends ends;
  std::mutex mu;
  std::vector<HoldSpell> spells;
  Config cfg;
  cfg.Only = road.Hook();
  cfg.HoldFor = base::seconds(15);
  cfg.Observe = ends.Hook();
  // The hook is a function that returns the receiver for a spell. The receiver runs on the door's
  // side, hence the lock around the list.
  cfg.HoldWatch = [&] {
    return [&](const HoldSpell& s) {
      std::lock_guard lk(mu);
      spells.push_back(s);
    };
  };
  cfg.Clock = &clock;
  auto door = Door(std::move(cfg));
  auto ask = [&](std::string path) {
    return std::async(std::launch::async,
                      [&, path] { return Ask(door->Port(), "link.example.test", path); });
  };

  auto a = ask("/a");
  ASSERT_TRUE(clock.AwaitBlocked(2));  // the held call and the spell's watch
  clock.Advance(base::seconds(2));
  auto b = ask("/b");
  // Two held calls and one watch: the second call joins the running spell and brings no watch of
  // its own.
  ASSERT_TRUE(clock.AwaitBlocked(3));
  road.Set(row, true);  // the watch sees it at its next look, 1 s on
  clock.Advance(base::seconds(1));
  Answer ra = a.get();  // released by the watch's look at 3 s
  EXPECT_TRUE(ra.body.starts_with("studio GET /a\n")) << ra.body;
  EXPECT_TRUE(b.get().body.starts_with("studio GET /b\n"));
  {
    // The lock is limited to this block because the next spell's report needs it while the test is
    // still running.
    std::lock_guard lk(mu);
    ASSERT_EQ(spells.size(), 1u);
    EXPECT_EQ(spells[0].Calls, 2);
    EXPECT_TRUE(spells[0].Usable);
    EXPECT_EQ(spells[0].Road, row);
    // The spell runs from the first call: 2 s before /b came and 1 s after it.
    EXPECT_EQ(spells[0].Took, base::seconds(3));
  }
  auto got = ends.Take();
  ASSERT_EQ(got.size(), 2u);
  for (const CallEnd& e : got) {
    EXPECT_TRUE(e.Answered);
    // The bound fits both calls, in whichever order they ended: /a was held for 3 s and /b for 1
    // s.
    EXPECT_GE(e.Held, base::seconds(1));
  }

  // Down for the whole 15 s: the call goes on when its time is up, and the
  // spell ends unusable once nobody is held.
  road.Set({}, false);
  auto c = ask("/c");
  Answer rc = StepUntil(clock, c);
  EXPECT_EQ(rc.status, 503);
  // NoRoad is not set in this test, so the door answers with its own sentence.
  EXPECT_EQ(rc.body, "this device holds no road to the network's Wendle right now\n");
  for (int i = 0; i < 100; ++i) {
    {
      // The lock is released before the clock moves on. Held across the step, it would block the
      // report this loop waits for.
      std::lock_guard lk(mu);
      if (spells.size() == 2) break;
    }
    clock.AdvanceToNext(base::milliseconds(50));
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(spells.size(), 2u);
  EXPECT_FALSE(spells[1].Usable);
  EXPECT_EQ(spells[1].Calls, 1);
  got = ends.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Answered);
  EXPECT_GE(got[0].Held, base::seconds(15));
  // The call may go on at the first look after its time is up, so the held time is checked as a
  // range and not as exactly 15 s.
  EXPECT_LT(got[0].Held, base::seconds(16));
}

TEST(SingleRoadTest, APageLoadIsNotHeld) {
  Road road;
  Config cfg;
  cfg.Only = road.Hook();
  cfg.HoldFor = base::hours(1);  // would outlast the test
  cfg.WaitPage = true;
  auto door = Door(std::move(cfg));
  // No manual clock is set here, so a page load that was held would really wait. An answer with
  // the waiting page shows that the hold was skipped.
  Answer a = Ask(door->Port(), "link.example.test", "/", kNavigate);
  EXPECT_EQ(a.status, 503);
  EXPECT_TRUE(Contains(a.body, "Waiting for the road"));
}

// The spells a door's HoldWatch was told of.
struct Spells {
  std::mutex mu;
  std::vector<HoldSpell> spells;
  // Has the shape HoldWatch needs: the outer function returns the receiver, and both point back to
  // this object.
  std::function<std::function<void(const HoldSpell&)>()> Hook() {
    return [this] {
      return [this](const HoldSpell& s) {
        std::lock_guard lk(mu);
        spells.push_back(s);
      };
    };
  }
  // Steps clock until n spells were told (or gives up).
  std::vector<HoldSpell> Await(base::ManualClock& clock, size_t n) {
    // The list is checked before each step, so the clock stays put if enough spells are already
    // there. After 400 steps the caller gets what has come, and its own size check fails.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lk(mu);
        if (spells.size() >= n) return spells;
      }
      clock.AdvanceToNext(base::milliseconds(50));
    }
    std::lock_guard lk(mu);
    return spells;
  }
};

TEST(SingleRoadTest, AChainRoadIsHeldForItsBoundAndThenTakenAfterAll) {
  httptest::Server hub(Echo("through the hub"));
  const Peer chained{.DeviceID = "dev-aaaaaaaaaaaa",
                     .Name = "Studio",
                     .Port = hub.Port(),
                     .Through = "dev-bbbbbbbbbbbb"};
  base::ManualClock clock;
  Road road;
  road.Set(chained, true);
  Ends ends;
  Spells spells;
  Config cfg;
  cfg.Only = road.Hook();
  cfg.HoldFor = base::seconds(15);
  // A road that runs through another device is found but not usable, so the door holds the call
  // although it could send it.
  cfg.HoldUsable = [](const Peer& p) { return p.Through.empty(); };
  cfg.Observe = ends.Hook();
  cfg.HoldWatch = spells.Hook();
  cfg.Clock = &clock;
  auto door = Door(std::move(cfg));

  auto held = std::async(std::launch::async,
                         [&] { return Ask(door->Port(), "link.example.test", "/api/x"); });
  // The held call and the watch must both be parked first, or the 14 s would not count in full for
  // them.
  ASSERT_TRUE(clock.AwaitBlocked(2));
  clock.Advance(base::seconds(14));
  // One second short of the bound the call must still be held. The 100 ms are real time, enough
  // for a wrong early release to show.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The remaining time is stepped through. The call then takes the chained road instead of
  // failing, so it ends as answered.
  Answer a = StepUntil(clock, held);
  EXPECT_TRUE(a.body.starts_with("through the hub GET /api/x\n")) << a.body;
  auto got = ends.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Answered);
  EXPECT_EQ(got[0].Peer, chained);
  EXPECT_GE(got[0].Held, base::seconds(15));
  auto told = spells.Await(clock, 1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].Usable);
  EXPECT_EQ(told[0].Calls, 1);
  // The spell ended without a usable road, so it names none, although the call itself went over
  // the chained one.
  EXPECT_EQ(told[0].Road, Peer{});

  // A tunnel road is usable at once: no hold.
  Peer tunnel = chained;
  tunnel.Through.clear();
  tunnel.Tier = "direct";
  road.Set(tunnel, true);
  EXPECT_TRUE(Ask(door->Port(), "link.example.test", "/api/y")
                  .body.starts_with("through the hub GET /api/y\n"));
  got = ends.Take();
  ASSERT_EQ(got.size(), 1u);
  // Held is zero, which tells a call that went straight through from one that was held and
  // released.
  EXPECT_EQ(got[0].Held, base::Duration(0));
}

TEST(SingleRoadTest, ALeavingCallerEndsItsSpellAndTheFirstLookMayRelease) {
  httptest::Server studio(Echo("studio"));
  const Peer row{.DeviceID = "dev-aaaaaaaaaaaa", .Name = "Studio", .Port = studio.Port()};
  base::ManualClock clock;
  Road road;
  Ends ends;
  Spells spells;
  std::atomic<int> asked{0};
  Config cfg;
  cfg.Only = road.Hook();
  cfg.HoldFor = base::seconds(15);
  cfg.HoldUsable = [&](const Peer&) {
    // The first question gets false and later ones true. This needs the count to stay at 0 through
    // the first half, where there is no road to ask about. The count is atomic because the door
    // and its watch may ask from different threads.
    return asked++ > 0;
  };  // not usable at the door's own look only
  cfg.Observe = ends.Hook();
  cfg.HoldWatch = spells.Hook();
  cfg.Clock = &clock;
  auto door = Door(std::move(cfg));

  // No road; the caller gives up after a while: nothing is written or
  // reported for it, and its leaving ends the spell long before 15 s.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto leaving = std::async(std::launch::async, [&, c = ctx] {
    return Ask(door->Port(), "link.example.test", "/api/x", {}, "GET", c);
  });
  // The caller has to be held before it leaves, or there would be no spell for it to end.
  ASSERT_TRUE(clock.AwaitBlocked(2));
  clock.Advance(base::seconds(2));
  cancel();
  EXPECT_EQ(leaving.get().status, -1);
  // The door notices the closed connection in real time: only the watch
  // stays parked on the clock then.
  for (int i = 0; i < 500 && clock.Waiters() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With the held call off the clock, the next step can only wake the watch, which then finds
  // nobody held and ends the spell.
  ASSERT_EQ(clock.Waiters(), 1u);
  auto told = spells.Await(clock, 1);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].Usable);
  EXPECT_EQ(told[0].Calls, 1);
  EXPECT_GE(told[0].Took, base::seconds(2));
  EXPECT_LT(told[0].Took, base::seconds(15));
  // The end of a call is not reported when its caller has left, so the list is still empty.
  EXPECT_TRUE(ends.Take().empty());

  // A road that turns usable by the watch's first look releases the call
  // at once: a spell of no time.
  road.Set(row, true);
  // Nothing steps the clock during this call, so it returns only if the watch's first look comes
  // without a wait.
  Answer a = Ask(door->Port(), "link.example.test", "/api/y");
  EXPECT_TRUE(a.body.starts_with("studio GET /api/y\n")) << a.body;
  // The list is not emptied between the parts, so two spells are awaited and the new one is at
  // index 1.
  told = spells.Await(clock, 2);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[1].Usable);
  EXPECT_EQ(told[1].Calls, 1);
  EXPECT_EQ(told[1].Took, base::Duration(0));
  EXPECT_EQ(told[1].Road, row);
}

// A keep that answers "/kept" itself and marks what it passed to the road.
class TestKeep : public Keep {
 public:
  // False means nothing was written and the door goes on to the road. True means the answer is
  // complete.
  bool Answered(http::ResponseWriter& w, http::Request& r) override {
    if (r.url.path != "/kept") return false;
    (void)w.Write("from disk\n");
    return true;
  }
  void Serve(http::ResponseWriter& w, http::Request& r, const http::Handler& produce) override {
    // The header is set before produce runs, since it could come too late once the road's answer
    // has begun.
    w.Header().Set("X-Test-Keep", "passed");
    produce(w, r);
  }
};

TEST(SingleRoadTest, TheKeepComesFirstAndThenWrapsTheRoad) {
  httptest::Server studio(Echo("studio"));
  Road road;
  Config cfg;
  cfg.Only = road.Hook();
  cfg.Keep = std::make_shared<TestKeep>();
  auto door = Door(std::move(cfg));
  // The road is still switched off here, so this answer shows that the keep is asked before the
  // door looks for a road.
  EXPECT_EQ(Ask(door->Port(), "link.example.test", "/kept").body, "from disk\n");  // no road
  road.Set({.DeviceID = "dev-aaaaaaaaaaaa", .Port = studio.Port()}, true);
  Answer a = Ask(door->Port(), "link.example.test", "/asset.js");
  // The mark shows that the call went through Serve, and the body below that produce reached the
  // station. Only the echo's first line is compared.
  EXPECT_EQ(a.header.Get("X-Test-Keep"), "passed");
  EXPECT_EQ(a.body.substr(0, a.body.find('\n') + 1), "studio GET /asset.js\n");
}

}  // namespace
}  // namespace frontdoor::test
