// The engine's doors, direct loopback dials and use on a recording device,
// with its peer proxies dialing kernel sockets on 127.0.0.2.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/doors/live_proxies_and_doors.h"
#include "engine/engine.h"
#include "engine/keys.h"
#include "engine/tests/recording_device.h"
#include "netio/kernel.h"

namespace engine {
namespace {

// Exercises the engine's loopback dials, doors, overlay listener and peer lookups without a
// tunnel. The fixture builds a fresh engine for each test, with one peer and an OverlayNet that
// sends dials and listens to the kernel, so a dial through the peer's proxy ends at a loopback
// port the test controls. Tests take the proxy's port from ProxyMap, feed it to DialLoopback and
// check what InUse and the result say. TearDown closes whatever engine SetUp managed to make.
class EngineDoors : public ::testing::Test {
 protected:
  void SetUp() override {
    auto self = GenerateKeypair();
    auto peer = GenerateKeypair();
    cfg_.DeviceID = "dev-000000000001";
    cfg_.PrivateKey = self->private_key;
    cfg_.OverlayIP = "100.83.0.1";
    Peer p;
    p.DeviceID = "dev-0000000000d1";
    p.PublicKey = peer->public_key;
    p.OverlayIP = "127.0.0.2";
    p.BackendPort = 1;  // nothing listens there
    cfg_.Peers = {p};
    auto net = std::make_shared<OverlayNet>();
    net->dial = [](const base::Context& ctx, const base::AddrPort& to) {
      return netio::Dial(ctx, "tcp", to.String());
    };
    net->listen = [](const base::AddrPort& at) { return netio::Listen("tcp", at.String()); };
    auto e = New(
        &cfg_, {withDeviceMaker(testing::RecordingMaker(std::make_shared<testing::DeviceScript>())),
                withParts(liveParts(net))});
    // A fatal failure here skips the test body but still runs TearDown, which is why that checks
    // e_ for null.
    ASSERT_TRUE(e) << e.error().text();
    e_ = *e;
  }
  void TearDown() override {
    if (e_) (void)e_->Close();
  }
  Config cfg_;
  std::shared_ptr<Engine> e_;
};

TEST_F(EngineDoors, DialLoopbackHandlesOnlyThePortsOfItsBridges) {
  // Every test of this fixture proxies the same peer, and ctest runs them at
  // once, so the stable port may be another test's: any port will do here.
  int port = e_->ProxyMap().at("dev-0000000000d1");
  EXPECT_GT(port, 0);
  auto bg = base::Context::Background();
  auto through = e_->DialLoopback(bg, fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(through.handled) << "handled even though the dial fails";
  ASSERT_FALSE(through.conn);
  EXPECT_NE(through.conn.error().text().find("127.0.0.2:1: "), std::string::npos)
      << through.conn.error().text();
  EXPECT_TRUE(e_->DialLoopback(bg, fmt::format("[::ffff:127.0.0.1]:{}", port)).handled);
  // A neighbouring port belongs to no bridge. 65535 falls back to 1, so the number stays a valid
  // port.
  EXPECT_FALSE(
      e_->DialLoopback(bg, fmt::format("127.0.0.1:{}", port == 65535 ? 1 : port + 1)).handled);
  // The right port is not enough: another host, or a name in place of a literal address, is left
  // to the caller.
  EXPECT_FALSE(e_->DialLoopback(bg, fmt::format("10.0.0.1:{}", port)).handled);
  EXPECT_FALSE(e_->DialLoopback(bg, fmt::format("localhost:{}", port)).handled);
}

TEST_F(EngineDoors, APeerIsInUseWhileADirectDialThroughItsProxyIsOpen) {
  // Port 0 lets the kernel choose, so tests running at once do not collide. SetPeers then moves
  // the peer from port 1 to this live backend.
  auto backend = netio::Listen("tcp", "127.0.0.2:0");
  ASSERT_TRUE(backend);
  int bport = base::AddrPort::Parse((*backend)->LocalAddr().String())->port();
  Peer p = cfg_.Peers[0];
  p.BackendPort = bport;
  ASSERT_TRUE(e_->SetPeers({p}));
  int port = e_->ProxyMap().at("dev-0000000000d1");
  EXPECT_FALSE(e_->InUse("dev-0000000000d1"));
  EXPECT_FALSE(e_->InUse("dev-00000000000f"));
  auto d = e_->DialLoopback(base::Context::Background(), fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(d.handled);
  ASSERT_TRUE(d.conn) << d.conn.error().text();
  EXPECT_TRUE(e_->InUse("dev-0000000000d1"));
  (void)(*d.conn)->Close();
  // The mark must be gone when the connection's Close returns, as nothing waits in between.
  EXPECT_FALSE(e_->InUse("dev-0000000000d1"));
}

TEST_F(EngineDoors, OpenDoorChecksItsPortAndOpensEachPortOnce) {
  EXPECT_EQ(e_->OpenDoor(0).error().text(), "engine: 0 is not a TCP port to open a door on");
  EXPECT_EQ(e_->OpenDoor(65536).error().text(),
            "engine: 65536 is not a TCP port to open a door on");
  ASSERT_TRUE(e_->OpenDoor(2222));
  ASSERT_TRUE(e_->OpenDoor(2222)) << "a second open of the port is a no-op, not a second listener";
  // Closing a door that is already closed succeeds too, so callers need not track its state.
  EXPECT_TRUE(e_->CloseDoor(2222));
  EXPECT_TRUE(e_->CloseDoor(2222));
  ASSERT_TRUE(e_->OpenDoor(2222)) << "the port is free again";
  EXPECT_TRUE(e_->Close());
  EXPECT_EQ(e_->OpenDoor(2223).error().text(), "engine: closed");
}

TEST_F(EngineDoors, ListenOverlayRoutedChecksItsPort) {
  EXPECT_EQ(e_->ListenOverlayRouted(0).error().text(), "engine: 0 is not a TCP port to listen on");
  auto l = e_->ListenOverlayRouted(8443);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ((*l)->LocalAddr().String(), "100.83.0.1:8443");
  (void)(*l)->Close();
}

TEST_F(EngineDoors, PeerLookupsReadTheCurrentPeers) {
  EXPECT_EQ(e_->CallerAt("127.0.0.2:5000"), "dev-0000000000d1");
  EXPECT_EQ(e_->CallerAt("[::ffff:127.0.0.2]:5000"), "dev-0000000000d1");
  EXPECT_EQ(e_->CallerAt("127.0.0.9:5000"), "");
  // An address without a port matches no peer, even when the host is right.
  EXPECT_EQ(e_->CallerAt("127.0.0.2"), "");
  EXPECT_EQ(e_->AddrOf("dev-0000000000d1")->String(), "127.0.0.2");
  EXPECT_FALSE(e_->AddrOf("dev-00000000000f"));
  EXPECT_EQ(e_->Fenced("127.0.0.2:1"), std::make_pair(std::string("dev-0000000000d1"), false));
}

}  // namespace
}  // namespace engine
