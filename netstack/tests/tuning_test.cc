// The overlay TCP tuning as the stack keeps it, and what the stack refuses.
#include <gtest/gtest.h>

#include "netstack/stack.h"
#include "netstack/tuning.h"

namespace netstack {
namespace {

// Runs the tuning against a stack from Stack::Get and reads the settings back through the stack's
// own getters, so the range arithmetic and the setters are checked together. The first two tests
// go through tuneOverlayTCP with a positive cap and with zero; the last calls the setters directly
// with values they must turn down.
TEST(OverlayTuning, TheBufferCapGivesTheseRanges) {
  struct {
    int64_t cap;
    BufferRange want;
  } cases[] = {
      {1000, {4096, 4096, 4096}},
      {4096, {4096, 4096, 4096}},
      {1 << 20, {4096, 262144, 1048576}},
      {20000, {4096, 5000, 20000}},
  };
  // A cap of 1 << 20 has a quarter of 262144 as its default, while 4096 / 4 = 1024 is lifted back
  // to 4096.
  for (const auto& c : cases) {
    auto stack = Stack::Get();
    ASSERT_TRUE(tuneOverlayTCP(*stack, c.cap));
    EXPECT_EQ(stack->TCPReceiveBufferRange(), c.want) << c.cap;
    EXPECT_EQ(stack->TCPSendBufferRange(), c.want) << c.cap;
  }
}

TEST(OverlayTuning, ACapOfZeroKeepsTheStacksBuffers) {
  auto stack = Stack::Get();
  ASSERT_TRUE(tuneOverlayTCP(*stack, 0));
  EXPECT_EQ(stack->TCPReceiveBufferRange(), BufferRange{});
  EXPECT_EQ(stack->TCPSendBufferRange(), BufferRange{});
  // The rest of the tuning applies all the same.
  EXPECT_EQ(stack->TCPMaxRTO(), std::chrono::seconds(2));
  EXPECT_EQ(stack->TCPRecovery(), kRecoveryNone);
  EXPECT_EQ(stack->TCPCongestionControl(), "reno");
}

TEST(OverlayTuning, TheStackRefusesWhatLwipLacks) {
  auto stack = Stack::Get();
  auto rack = stack->SetTCPRecovery(kRecoveryRACK);
  ASSERT_FALSE(rack);
  EXPECT_EQ(rack.error().text(),
            "recovery options 0x1 are not available: the stack has no RACK loss detection");
  auto cubic = stack->SetTCPCongestionControl("cubic");
  ASSERT_FALSE(cubic);
  EXPECT_EQ(cubic.error().text(),
            "congestion control \"cubic\" is not available: the stack has reno only");
  EXPECT_FALSE(stack->SetTCPMaxRTO(std::chrono::milliseconds(10)));
  // The minimum of 4096 lies above the default of 2048, so the range is out of order.
  EXPECT_FALSE(stack->SetTCPReceiveBufferRange({4096, 2048, 8192}));
  EXPECT_EQ(stack->TCPCongestionControl(), "reno");
}

}  // namespace
}  // namespace netstack
