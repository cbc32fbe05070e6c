// The LAN door: who it refuses and how, its live connections, its switch,
// and the cap on connections proving at once.
#include <gtest/gtest.h>

#include <thread>

#include "http/body.h"
#include "lanlane/tests/lane_fixture.h"
#include "netio/kernel.h"
#include "testing/http_test_server.h"

namespace lanlane {
namespace {

using testing::Device;
using testing::GetOver;
using testing::Lines;

// The same pair of lanes seen from B's side: A is only the caller, and the tests change B's
// config, peers or switch and then watch what the door does with A's connection and what B logs.
class DoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<httptest::Server>(
        [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); });
  }
  void TearDown() override {
    if (door_) (void)door_->Close();
    if (a_lane_) a_lane_->Close();
    if (b_lane_) b_lane_->Close();
  }
  // Takes only B's config, since the door's behaviour is under test. The door must be listening
  // before A's peer record can name its port.
  void Start(Config b_cfg) {
    b_lane_ = Lane::New(std::move(b_cfg));
    b_lane_->SetEnabled(true);
    b_lane_->SetPeers({a_.asPeer(0)});
    door_ = b_lane_
                ->Listen(
                    0, [this](std::string_view) { return backend_->Addr(); }, "tok")
                .value();
    a_lane_ = Lane::New(a_.config(a_lines_));
    a_lane_->SetEnabled(true);
    a_lane_->SetPeers({b_.asPeer(door_->Port())});
  }
  void Start() { Start(b_.config(b_lines_)); }
  std::string doorAddr() const { return fmt::format("127.0.0.1:{}", door_->Port()); }
  // Waits for a log line of B's.
  bool bLogged(std::string_view part) {
    for (int i = 0; i < 200; ++i) {
      if (b_lines_.has(part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Device a_ = Device::Make("dev-aaaaaaaaaaaa", "100.80.0.1");
  Device b_ = Device::Make("dev-bbbbbbbbbbbb", "100.80.0.2");
  Lines a_lines_, b_lines_;
  std::unique_ptr<httptest::Server> backend_;
  std::shared_ptr<Lane> a_lane_, b_lane_;
  std::shared_ptr<Door> door_;
};

// A is in B's peer list, so only the Refuse hook turns it away. The cause appears in B's log
// alone; A's reason is checked just for the door's address.
TEST_F(DoorTest, ARefusedPeerIsToldNothingAndBothLinesAreLogged) {
  Config cfg = b_.config(b_lines_);
  cfg.Refuse = [this](std::string_view id) { return id == a_.id; };
  Start(cfg);
  EXPECT_FALSE(a_lane_->Dial(base::Context::Background(), b_.id));
  EXPECT_TRUE(bLogged("lan door: dev-aaaaaaaaaaaa is denied on this station"));
  EXPECT_TRUE(bLogged("lan lane: refused: dev-aaaaaaaaaaaa is not an admitted device"));
  EXPECT_NE(a_lane_->Reason(b_.id).find(doorAddr()), std::string::npos);
}

// Only B is switched off, so A really dials. The "tls" in A's reason shows that the connection
// ended in the TLS step, before any lane frame was exchanged.
TEST_F(DoorTest, ASwitchedOffDoorRefusesBeforeTLS) {
  Start();
  b_lane_->SetEnabled(false);
  EXPECT_FALSE(a_lane_->Dial(base::Context::Background(), b_.id));
  EXPECT_TRUE(bLogged("lan lane: refused: the lane is switched off"));
  EXPECT_NE(a_lane_->Reason(b_.id).find(": tls: "), std::string::npos) << a_lane_->Reason(b_.id);
}

// Both changes must reach connections that have already proven, not just later handshakes. The
// peer list is restored at the top of each pass, so that the second pass can dial again.
TEST_F(DoorTest, APeerThatLeavesOrChangesItsKeyLosesItsOpenConnections) {
  Start();
  for (bool key_change : {false, true}) {
    SCOPED_TRACE(key_change ? "key change" : "left");
    b_lane_->SetPeers({a_.asPeer(0)});
    auto c = a_lane_->Dial(base::Context::Background(), b_.id);
    ASSERT_TRUE(c) << a_lane_->Reason(b_.id);
    // A kept-alive exchange, so the door holds the connection open.
    http::TransportConfig tc;
    // The transport gets the proven connection instead of dialing one, and the test keeps its own
    // handle to read from it afterwards.
    tc.dial = [c](const base::Context&, std::string_view,
                  std::string_view) -> base::Result<std::shared_ptr<netio::Conn>> { return c; };
    auto t = http::Transport::New(tc);
    http::Request req;
    req.url = http::ParseURL("http://peer/").value();
    auto res = t->RoundTrip(req);
    ASSERT_TRUE(res) << res.error().text();
    // The body has to be read to its end, or the transport would not keep the connection for
    // reuse.
    ASSERT_TRUE(http::ReadAll(*res->body));
    if (key_change) {
      Peer changed = a_.asPeer(0);
      // The made-up device serves only as a source of another key. The id stays A's, so the key is
      // the only thing that differs.
      changed.PublicKey = Device::Make("x", "1.1.1.1").keys.public_key;
      b_lane_->SetPeers({changed});
    } else {
      b_lane_->SetPeers({});
    }
    char b;
    // An end of stream and an error both mean that the door let go; only a received byte would
    // fail the check.
    auto n = c->Read(&b, 1);
    EXPECT_TRUE(!n || *n == 0) << "the door kept the connection";
    t->CloseIdleConnections();
  }
}

TEST_F(DoorTest, SwitchingTheLaneOffEndsKeptAliveConnections) {
  Start();
  auto c = a_lane_->Dial(base::Context::Background(), b_.id);
  ASSERT_TRUE(c) << a_lane_->Reason(b_.id);
  http::TransportConfig tc;
  tc.dial = [c](const base::Context&, std::string_view,
                std::string_view) -> base::Result<std::shared_ptr<netio::Conn>> { return c; };
  auto t = http::Transport::New(tc);
  http::Request req;
  req.url = http::ParseURL("http://peer/").value();
  auto res = t->RoundTrip(req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->header.Get("Connection"), "");  // kept alive while the lane is on
  ASSERT_TRUE(http::ReadAll(*res->body));
  // Gives the transport a moment to put the connection back among the idle ones before they are
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(t->IdleCount(), 1u);

  b_lane_->SetEnabled(false);
  // Without the deadline a connection left open would hang the test. With it such a read ends in a
  // timeout, which the last check tells apart from a real close.
  ASSERT_TRUE(c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
  char b;
  auto n = c->Read(&b, 1);
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_FALSE(!n && base::Is(n.error(), netio::ErrTimeout)) << "the idle connection stayed";
  t->CloseIdleConnections();
}

TEST_F(DoorTest, ConnectionsBeyondTheProvingCapAreClosedUnread) {
  Config cfg = b_.config(b_lines_);
  cfg.MaxProving = 2;
  Start(cfg);
  // Two callers that connect and say nothing hold both proving places.
  std::vector<std::shared_ptr<netio::Conn>> silent;
  for (int i = 0; i < 2; ++i)
    silent.push_back(netio::Dial(base::Context::Background(), "tcp", doorAddr()).value());
  // Lets the door accept both silent callers first; otherwise the third could take one of the two
  // places.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto third = netio::Dial(base::Context::Background(), "tcp", doorAddr()).value();
  ASSERT_TRUE(third->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2)));
  char b;
  auto n = third->Read(&b, 1);
  EXPECT_TRUE(!n || *n == 0);
  EXPECT_FALSE(!n && base::Is(n.error(), netio::ErrTimeout)) << "the third was held, not closed";
  EXPECT_TRUE(bLogged("refused: 2 connections are proving already"));
  // Once the silent ones go, a peer proves again.
  for (auto& c : silent) (void)c->Close();
  bool proved = false;
  // The door frees a place only after it notices the close, so the first tries may still be
  // refused. Dropping and adding the peer between tries is meant to start it afresh, as a backoff
  // of two seconds would outlast all fifty pauses of 20 ms.
  for (int i = 0; i < 50 && !proved; ++i) {
    a_lane_->SetPeers({});
    a_lane_->SetPeers({b_.asPeer(door_->Port())});
    proved = a_lane_->Dial(base::Context::Background(), b_.id) != nullptr;
    if (!proved) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(proved);
}

// A null route is turned down with a fixed text. For the port in use only the start is compared,
// since the rest of the message comes from the system.
TEST_F(DoorTest, ListenNeedsARouteAndAFreePort) {
  Start();
  auto none = b_lane_->Listen(0, nullptr, "tok");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "lan lane: a door needs a route");
  auto taken = b_lane_->Listen(
      door_->Port(), [](std::string_view) { return std::string(); }, "t");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text().rfind(fmt::format("lan door: listen on {}: ", door_->Port()), 0),
            0u)
      << taken.error().text();
}

}  // namespace
}  // namespace lanlane
