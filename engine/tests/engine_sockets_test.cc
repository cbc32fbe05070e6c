// The engine on its real device and sockets (loopback only): the bound
// port read back, a taken port refused, and nothing left open, bound or
// running after a failed New or a Close.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/keys.h"
#include "engine/tests/recording_device.h"
#include "netio/kernel.h"
#include "stun/message.h"

#include <atomic>
#include <thread>

namespace engine {
namespace {

using testing::DeviceScript;
using testing::RecordingMaker;
using testing::SettledThreadCount;
using testing::ThreadCountBackTo;

// Runs engines over real UDP sockets and checks that they give back every port and thread they
// took. The fixture first makes and closes one engine, then records the settled thread count that
// later tests must return to. Each test makes its own engine, provokes a close, a failure or a
// discovery, and probes the port with sockets of its own. UDPPortFree calls a port free when both
// address families can bind it.
bool UDPPortFree(int port) {
  // Without v6_only the second socket could claim IPv4 as well and clash with the first, which
  // still lives until the whole expression ends.
  return netio::ListenUDP("udp4", fmt::format("0.0.0.0:{}", port)) &&
         netio::ListenUDP("udp6", fmt::format("[::]:{}", port), {.v6_only = true});
}

class EngineSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.DeviceID = "dev-0000000000e1";
    cfg_.PrivateKey = GenerateKeypair()->private_key;
    cfg_.OverlayIP = "100.83.2.1";
    Peer p;
    p.DeviceID = "dev-0000000000e2";
    p.PublicKey = GenerateKeypair()->public_key;
    p.OverlayIP = "100.83.2.2";
    p.Endpoint = "127.0.0.1:9";
    cfg_.Peers = {p};
    // The first engine starts the process's lasting threads (clock timers).
    {
      auto warm = New(&cfg_);
      ASSERT_TRUE(warm) << warm.error().text();
      ASSERT_TRUE((*warm)->Close());
    }
    // Taken after the warm engine has closed, so the count holds the lasting threads but none of
    // an engine's own.
    threads_ = SettledThreadCount();
  }

  Config cfg_;
  int threads_ = 0;
};

TEST_F(EngineSockets, AnyPortIsReadBackAndReleasedByClose) {
  auto e = New(&cfg_);
  ASSERT_TRUE(e) << e.error().text();
  // The config names no port, so the kernel picks one and the engine must report which.
  int port = (*e)->ListenPort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(netio::ListenUDP("udp4", fmt::format("0.0.0.0:{}", port))) << "bound for IPv4";
  EXPECT_FALSE(netio::ListenUDP("udp6", fmt::format("[::]:{}", port), {.v6_only = true}))
      << "bound for IPv6";
  auto states = (*e)->PeerStates();
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0].Endpoint, "127.0.0.1:9");

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*e)->Close());
  // No manual clock is passed here, so the pause in Close takes real time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kCloseDrain);
  EXPECT_TRUE(UDPPortFree(port));
  EXPECT_FALSE((*e)->PeerStates()) << "the device is closed";
  // Drops the test's reference before counting, so threads that end with the engine object are
  // gone as well.
  e->reset();
  EXPECT_EQ(ThreadCountBackTo(threads_), threads_)
      << "every thread of the device and the stack is joined";
}

TEST_F(EngineSockets, ATakenPortFailsNewAndLeavesNothingBehind) {
  // Only the IPv4 side is taken, so New fails on one family while the other could still bind.
  auto holder = netio::ListenUDP("udp4", "0.0.0.0:0");
  ASSERT_TRUE(holder);
  int port = (*holder)->LocalAddr().port();
  cfg_.ListenPort = port;
  auto e = New(&cfg_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text().substr(0, 30), "engine: bring device up: open ") << e.error().text();
  EXPECT_NE(e.error().text().find(fmt::format("engine: bind udp4 port {}: ", port)),
            std::string::npos)
      << e.error().text();
  // The IPv6 port must be free whichever family New tried first.
  EXPECT_TRUE(netio::ListenUDP("udp6", fmt::format("[::]:{}", port), {.v6_only = true}));
  EXPECT_EQ(ThreadCountBackTo(threads_), threads_);
}

TEST_F(EngineSockets, AFailureAfterTheDeviceIsUpReleasesItsPort) {
  auto script = std::make_shared<DeviceScript>();
  // The device comes up for real, since forward is true, and only reading its state fails; New
  // then has a bound port to give back.
  script->failGet = true;
  int port = 0;
  {
    // Borrows a free port from the kernel and releases it at the end of the block, before the
    // engine binds it.
    auto probe = netio::ListenUDP("udp4", "0.0.0.0:0");
    port = (*probe)->LocalAddr().port();
  }
  cfg_.ListenPort = port;
  auto e = New(&cfg_, {withDeviceMaker(RecordingMaker(script, /*forward=*/true))});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "engine: read device state: boom");
  EXPECT_TRUE(script->Closed());
  EXPECT_TRUE(UDPPortFree(port));
  EXPECT_EQ(ThreadCountBackTo(threads_), threads_);
}

TEST_F(EngineSockets, DiscoveryAsksSTUNFromTheWireGuardPort) {
  auto server = netio::ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(server);
  std::atomic<int> asked_from{0};
  // Answers a single request, echoing the sender's address as the mapped one. A failed read ends
  // the thread.
  std::thread answer([&] {
    std::vector<uint8_t> buf(1500);
    auto got = (*server)->ReadFrom(buf.data(), buf.size());
    if (!got) return;
    auto req = stun::Parse(std::span<const uint8_t>(buf.data(), got->first));
    if (!req) return;
    asked_from = got->second.port();
    auto resp = stun::MarshalBindingSuccess(req->TransactionID, got->second);
    (void)(*server)->WriteTo(resp.data(), resp.size(), got->second);
  });
  cfg_.STUNServers = {(*server)->LocalAddr().String()};
  auto e = New(&cfg_);
  ASSERT_TRUE(e) << e.error().text();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(10));
  auto found = (*e)->DiscoverEndpoints(ctx);
  // If no request ever came, closing the socket ends the blocked read, and the join below can
  // finish.
  cancel();
  (void)(*server)->Close();
  answer.join();
  EXPECT_EQ(asked_from.load(), (*e)->ListenPort());
  // The sole server is an IPv4 literal, so the IPv6 side adds no endpoint.
  EXPECT_EQ(found.endpoints,
            (std::vector<std::string>{fmt::format("127.0.0.1:{}", (*e)->ListenPort())}))
      << found.account;

  ASSERT_TRUE((*e)->SetMappedEndpoint("203.0.113.9:4500"));
  EXPECT_EQ((*e)->MappedEndpoint(), "203.0.113.9:4500");
  EXPECT_EQ((*e)->SetMappedEndpoint("router.lan:4500").error().text().substr(0, 56),
            "engine: mapped endpoint \"router.lan:4500\" is not a liter");
  // An empty string withdraws the mapped endpoint instead of being parsed as one.
  ASSERT_TRUE((*e)->SetMappedEndpoint(""));
  EXPECT_EQ((*e)->MappedEndpoint(), "");
  ASSERT_TRUE((*e)->Close());
}

}  // namespace
}  // namespace engine
