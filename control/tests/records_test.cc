// The two time rules the status, the station explanation and the network
// facts share.
#include "control/records.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace control {
namespace {

TEST(Records, OnlineMeansAHandshakeLessThanThreeMinutesAgo) {
  auto now = *base::ParseRFC3339("2026-03-01T12:00:00Z");
  struct Case {
    base::WallTime handshake;
    bool online;
  } cases[] = {
      {base::kZeroTime, false},
      {now - base::seconds(179), true},
      {now - base::seconds(180), false},
      {now - base::seconds(181), false},
      {now, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeerOnline(c.handshake, now), c.online) << RFC3339(c.handshake);
  }
}

TEST(Records, RFC3339IsUTCToTheSecondAndEmptyForTheZeroTime) {
  EXPECT_EQ(RFC3339(base::kZeroTime), "");
  auto t = *base::ParseRFC3339("2026-03-01T13:00:05.75+01:00");
  EXPECT_EQ(RFC3339(t), "2026-03-01T12:00:05Z");
}

}  // namespace
}  // namespace control
