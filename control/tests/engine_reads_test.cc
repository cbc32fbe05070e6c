// The control interface's reads of a running engine, through the adapter
// the control server holds. The engine runs on the engine's own test
// doubles of its device and proxies.
#include "control/engine_reads.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "engine/tests/peer_fixtures.h"
#include "engine/tests/recording_device.h"
#include "engine/tests/recording_parts.h"

namespace control {
namespace {

using namespace engine::testing;

static_assert(EngineReads<engine::Engine>, "the control interface reads the engine");

// A type with the seven reads alone is adapted without the optional one.
struct SevenReads {
  std::string DeviceID() { return "dev-x"; }
  std::map<std::string, std::map<int, int>> IngressProxyMap() { return {}; }
  int ListenPort() { return 1; }
  std::string MappedEndpoint() { return {}; }
  base::IPAddr OverlayIP() { return {}; }
  base::Result<std::vector<engine::PeerState>> PeerStates() { return {}; }
  std::map<std::string, int> ProxyMap() { return {}; }
};
static_assert(!std::is_base_of_v<NetstackReads, EngineOf<SevenReads>>);
static_assert(std::is_base_of_v<NetstackReads, EngineOf<engine::Engine>>);

TEST(EngineReads, TheAdapterHandsOnEachReadOfTheRunningEngine) {
  base::ManualClock clock;
  Key self = NewKey(), a = NewKey(), b = NewKey();
  engine::Config cfg = SelfConfig(self);
  engine::Peer pa = MakePeer("dev-a", a, "100.83.0.2");
  pa.BackendPort = 8000;
  engine::Peer pb = MakePeer("dev-b", b, "100.83.0.3");
  pb.IngressPorts = {8080};
  cfg.Peers = {pa, pb};
  auto e = engine::New(
      &cfg, {engine::withDeviceMaker(RecordingMaker(std::make_shared<DeviceScript>())),
             engine::withClock(clock),
             engine::withParts(std::make_shared<RecordingParts>(std::make_shared<PartsLog>()))});
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_TRUE((*e)->SetMappedEndpoint("203.0.113.7:41641"));
  std::unique_ptr<Engine> reads = std::make_unique<EngineOf<engine::Engine>>(*e);

  EXPECT_EQ(reads->DeviceID(), "dev-000000000001");
  EXPECT_EQ(reads->OverlayIP().String(), "100.83.0.1");
  EXPECT_EQ(reads->ListenPort(), 51820);
  EXPECT_EQ(reads->MappedEndpoint(), "203.0.113.7:41641");
  EXPECT_EQ(reads->ProxyMap(), (std::map<std::string, int>{{"dev-a", 40001}}));
  EXPECT_EQ(reads->IngressProxyMap(),
            (std::map<std::string, std::map<int, int>>{{"dev-b", {{8080, 40002}}}}));
  auto states = reads->PeerStates();
  ASSERT_TRUE(states) << states.error().text();
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ((*states)[0].DeviceID, "dev-a");
  EXPECT_EQ((*states)[1].OverlayIP, "100.83.0.3");
  // The optional read of the stack is found at run time, as /netstack asks.
  auto* stack = dynamic_cast<NetstackReads*>(reads.get());
  ASSERT_NE(stack, nullptr);
  auto stats = stack->NetstackStats();
  EXPECT_TRUE(stats) << stats.error().text();
  EXPECT_TRUE(CloseOnClock(**e, clock));
}

}  // namespace
}  // namespace control
