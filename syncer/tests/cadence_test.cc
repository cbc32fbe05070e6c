// The poll cadence: failure backoff, waiting gaps, the calm and watched
// intervals.
#include "syncer/cadence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace syncer {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAreArray;

const SyncReport kCalm{.peers = 2, .connected = 2, .all_connected = true};
const SyncReport kWaiting{.peers = 2, .connected = 1, .all_connected = false};
// A member whose authority has no document: no peers, one skipped.
const SyncReport kNoAuthority{.peers = 0, .connected = 0, .all_connected = true, .skipped = 1};

Cadence Defaults() { return Cadence({}, {}, {}); }

std::vector<seconds::rep> Secs(const std::vector<base::Duration>& ds) {
  std::vector<seconds::rep> out;
  for (auto d : ds) out.push_back(std::chrono::duration_cast<seconds>(d).count());
  return out;
}

TEST(Cadence, StoreFailuresBackOffToFifteenMinutes) {
  Cadence c = Defaults();
  std::vector<base::Duration> got;
  for (int i = 0; i < 8; ++i) got.push_back(c.Next({}, base::Error("github: 500"), false, false));
  EXPECT_THAT(Secs(got), ElementsAreArray({15, 30, 60, 120, 240, 480, 900, 900}));
  EXPECT_EQ(c.For().widest, base::minutes(15));
  // A landed pass ends the backoff.
  EXPECT_EQ(c.Next(kCalm, {}, false, false), base::seconds(120));
}

TEST(Cadence, OverloadedWaitsAtLeastAMinute) {
  Cadence c = Defaults();
  const base::Error overloaded = base::Wrap(ErrOverloaded, "hosted: read network.json");
  std::vector<base::Duration> got;
  for (int i = 0; i < 4; ++i) got.push_back(c.Next({}, overloaded, false, false));
  EXPECT_THAT(Secs(got), ElementsAreArray({60, 60, 60, 120}));
}

TEST(Cadence, ASideWriteBacksOffAndStillCountsAsWaiting) {
  Cadence c = Defaults();
  const base::Error side = base::Wrap(ErrSideWrite, "sync");
  EXPECT_EQ(c.Next(kWaiting, side, false, false), base::seconds(15));  // the backoff
  // The waiting count grew with it: the next waiting pass is the second.
  EXPECT_EQ(c.Next(kWaiting, {}, false, false), base::seconds(30));
  // A failing store leaves the waiting state alone.
  EXPECT_EQ(c.Next(kWaiting, base::Error("down"), false, false), base::seconds(15));
  EXPECT_EQ(c.Next(kWaiting, {}, false, false), base::seconds(60));
}

TEST(Cadence, WaitingGapsAndCalmPasses) {
  Cadence c = Defaults();
  std::vector<base::Duration> got;
  for (int i = 0; i < 5; ++i) got.push_back(c.Next(kWaiting, {}, false, false));
  EXPECT_THAT(Secs(got), ElementsAreArray({15, 30, 60, 120, 120}));

  Cadence d = Defaults();
  d.Next(kWaiting, {}, false, false);                                // 15 s
  d.Next(kWaiting, {}, false, false);                                // 30 s
  EXPECT_EQ(d.Next(kCalm, {}, false, false), base::seconds(120));    // one calm pass
  EXPECT_EQ(d.Next(kWaiting, {}, false, false), base::seconds(60));  // the third gap
  d.Next(kCalm, {}, false, false);
  d.Next(kCalm, {}, false, false);  // two in a row settle it
  EXPECT_EQ(d.Next(kWaiting, {}, false, false), base::seconds(15));
}

TEST(Cadence, AMemberWithoutItsAuthorityKeepsWaiting) {
  Cadence c = Defaults();
  EXPECT_EQ(c.Next(kNoAuthority, {}, false, false), base::seconds(15));
  EXPECT_EQ(c.Next(kNoAuthority, {}, false, false), base::seconds(30));
}

TEST(Cadence, TheHealthyChangeWatch) {
  Cadence c = Defaults();
  EXPECT_EQ(c.Next(kCalm, {}, true, false), base::minutes(30));
  EXPECT_EQ(c.For().widest, base::minutes(30));
  // Not all connected, but nobody lost: the watch will wake the poll.
  EXPECT_EQ(c.Next(kWaiting, {}, true, false), base::minutes(30));
  EXPECT_EQ(c.Next(kWaiting, {}, true, false), base::minutes(30));
  // A lost peer brings the waiting gaps back, counting from the first.
  EXPECT_EQ(c.Next(kWaiting, {}, true, true), base::seconds(15));
  EXPECT_EQ(c.Next(kWaiting, {}, true, true), base::seconds(30));
  // The watch falls over: the waiting count starts again.
  EXPECT_EQ(c.Next(kWaiting, {}, false, false), base::seconds(15));
  EXPECT_EQ(c.For().widest, base::seconds(120));
}

TEST(Cadence, SettingsAndTheirDefaults) {
  Cadence c(base::seconds(40), base::seconds(5), base::seconds(-1));
  std::vector<base::Duration> got;
  for (int i = 0; i < 5; ++i) got.push_back(c.Next(kWaiting, {}, false, false));
  EXPECT_THAT(Secs(got), ElementsAreArray({5, 10, 20, 40, 40}));
  EXPECT_EQ(c.Next(kCalm, {}, true, false), base::minutes(30));
  EXPECT_EQ(WaitingGap(3, base::seconds(15), base::seconds(120)), base::seconds(60));
  EXPECT_EQ(BackoffFor(7, {}, base::seconds(15)), base::minutes(15));
}

}  // namespace
}  // namespace syncer
