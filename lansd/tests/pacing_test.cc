// The advertiser's answer gate and pause, and the browse's sightings cache,
// on a manual clock.
#include <gtest/gtest.h>

#include "lansd/advertise.h"
#include "lansd/browse.h"
#include "lansd/constants.h"

namespace lansd {
namespace {

using namespace std::chrono_literals;

TEST(AnswerGate, AllowsOneAnswerPerSecond) {
  base::ManualClock clock;
  AnswerGate gate(clock);
  EXPECT_TRUE(gate.allow());
  clock.Advance(400ms);
  EXPECT_FALSE(gate.allow());  // a second query 400 ms later gets no answer
  clock.Advance(599ms);
  EXPECT_FALSE(gate.allow());
  clock.Advance(1ms);
  EXPECT_TRUE(gate.allow());  // 1 s after the first answer
  // A refused query does not move the window: 1 s after the second
  // answer, not after the refusal.
  clock.Advance(500ms);
  EXPECT_FALSE(gate.allow());
  clock.Advance(500ms);
  EXPECT_TRUE(gate.allow());
}

TEST(AnswerDelay, StaysWithinItsBounds) {
  for (int i = 0; i < 2000; ++i) {
    const base::Duration d = answerDelay();
    ASSERT_GE(d, kAnswerDelayMin);
    ASSERT_LE(d, kAnswerDelayMax);
  }
}

Answer Heard(std::string id, std::string_view at, base::Duration ttl = 120s) {
  return Answer{Found{std::move(id), *base::AddrPort::Parse(at)}, ttl};
}

TEST(Cache, KeepsASightingForItsTTLAndALaterAnswerRenewsIt) {
  base::ManualClock clock;
  Cache cache(clock);
  cache.observe(Heard("dev-1", "192.168.1.20:51820"));
  clock.Advance(10s);
  cache.observe(Heard("dev-2", "192.168.1.30:4000", 30s));
  EXPECT_EQ(cache.sightings(),
            (SightingMap{{"dev-1", "192.168.1.20:51820"}, {"dev-2", "192.168.1.30:4000"}}));
  clock.Advance(30s);  // dev-2 expires exactly now: gone
  EXPECT_EQ(cache.sightings(), (SightingMap{{"dev-1", "192.168.1.20:51820"}}));
  clock.Advance(80s - 1ns);  // just before dev-1's 120 s
  EXPECT_EQ(cache.sightings().size(), 1u);
  clock.Advance(1ns);
  EXPECT_TRUE(cache.sightings().empty());

  // A later answer replaces the address and starts a new TTL.
  cache.observe(Heard("dev-1", "192.168.1.20:51820"));
  clock.Advance(100s);
  cache.observe(Heard("dev-1", "10.0.0.5:51821"));
  clock.Advance(100s);
  EXPECT_EQ(cache.sightings(), (SightingMap{{"dev-1", "10.0.0.5:51821"}}));
  clock.Advance(20s);
  EXPECT_TRUE(cache.sightings().empty());
}

}  // namespace
}  // namespace lansd
