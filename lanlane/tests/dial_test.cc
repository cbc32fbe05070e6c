// Dialing a peer's door: the proven connection, the patience and the
// spare, the backoff, the no-door reasons, and status.
#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "http/body.h"
#include "lanlane/tests/lane_fixture.h"
#include "netio/kernel.h"
#include "netio/tests/fake_conn.h"
#include "testing/http_test_server.h"

namespace lanlane {
namespace {

using testing::Device;
using testing::GetOver;
using testing::Lines;

// Two lanes on loopback: A dials, B listens, and B's door forwards to a small HTTP backend. Each
// test shapes the two configs, calls Start, and then looks at A through Dial, Carries, Reason and
// Status.
class Dialing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Echoes the identity headers as they arrived, so a test can tell from the response what the
    // door stamped and what it stripped.
    backend_ = std::make_unique<httptest::Server>([](http::ResponseWriter& w, http::Request& r) {
      w.Header().Set("X-Seen-Device", r.header.Get("X-Coravel-Peer-Device"));
      w.Header().Set("X-Seen-Address", r.header.Get("X-Coravel-Peer-Address"));
      w.Header().Set("X-Seen-Token", r.header.Get("X-Coravel-Peer-Token"));
      w.Header().Set("X-Seen-Forged", r.header.Get("X-Coravel-Peer_Device"));
      (void)w.Write("hello from b");
    });
  }
  void TearDown() override {
    // The null checks matter when Start fails at its assertion: by then B's lane exists, but the
    // door and A's lane do not.
    if (door_) (void)door_->Close();
    if (a_lane_) a_lane_->Close();
    if (b_lane_) b_lane_->Close();
  }

  // B's lane with its door, A's lane knowing B's door (and B knowing A).
  void Start(Config a_cfg, Config b_cfg) {
    // B must listen before A learns of it: port 0 lets the system pick a free port, and A's peer
    // record needs the number really bound.
    b_lane_ = Lane::New(std::move(b_cfg));
    b_lane_->SetEnabled(true);
    // Port 0 here means that A offers no door. B needs the record only to admit A as a caller.
    b_lane_->SetPeers({a_.asPeer(0)});
    // Only "backend" has an address. The empty string for any other target is what the not-sent
    // test relies on.
    auto d = b_lane_->Listen(
        0, [this](std::string_view t) { return t == "backend" ? backend_->Addr() : std::string(); },
        "token-b");
    ASSERT_TRUE(d) << d.error().text();
    door_ = *d;
    a_lane_ = Lane::New(std::move(a_cfg));
    a_lane_->SetEnabled(true);
    a_lane_->SetPeers({b_.asPeer(door_->Port())});
  }
  void Start() { Start(a_.config(a_lines_), b_.config(b_lines_)); }

  Device a_ = Device::Make("dev-aaaaaaaaaaaa", "100.80.0.1");
  Device b_ = Device::Make("dev-bbbbbbbbbbbb", "100.80.0.2");
  Lines a_lines_, b_lines_;
  std::unique_ptr<httptest::Server> backend_;
  std::shared_ptr<Lane> a_lane_, b_lane_;
  std::shared_ptr<Door> door_;
};

// The caller sends its own identity headers, and the backend must see the door's values instead.
// The spelling with an underscore is a different header name, so overwriting the proper one would
// not remove it; it has to be dropped separately.
TEST_F(Dialing, AProvenConnectionReachesTheBackendStampedAndCounted) {
  Start();
  ASSERT_TRUE(a_lane_->Carries(b_.id));
  auto c = a_lane_->Dial(base::Context::Background(), b_.id);
  ASSERT_TRUE(c) << a_lane_->Reason(b_.id);
  http::Header forged;
  forged.Set("X-Coravel-Peer-Device", "dev-forged");
  forged.Set("X-Coravel-Peer_Device", "dev-forged");
  forged.Set("X-Coravel-Peer-Token", "forged");
  auto res = GetOver(c, "/x", forged);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(http::ReadAll(*res->body).value(), "hello from b");
  EXPECT_EQ(res->header.Get("X-Seen-Device"), a_.id);
  EXPECT_EQ(res->header.Get("X-Seen-Address"), a_.overlay_ip);
  EXPECT_EQ(res->header.Get("X-Seen-Token"), "token-b");
  EXPECT_EQ(res->header.Get("X-Seen-Forged"), "");

  // Both ends count the same exchange under the other's id, so B's status shows LAN bytes too
  // although B never dialed.
  PeerLane st = a_lane_->Status(b_.id, "same-network", true);
  EXPECT_EQ(st.Lane, "lan");
  EXPECT_EQ(st.Door, fmt::format("127.0.0.1:{}", door_->Port()));
  EXPECT_EQ(st.Reason, "");
  EXPECT_GT(st.LANBytes, 0u);
  EXPECT_EQ(st.OverlayBytes, 0u);
  EXPECT_GT(b_lane_->Status(a_.id, "", true).LANBytes, 0u);
}

// The dial itself succeeds, because the handshake accepts "frontdoor" as a target. The absent
// route shows only once a request arrives, as a 502 whose outcome header says that nothing was
// forwarded.
TEST_F(Dialing, ADoorWithoutARouteForTheTargetAnswersNotSent) {
  Start();
  auto c = a_lane_->DialTarget(base::Context::Background(), b_.id, "frontdoor");
  ASSERT_TRUE(c) << a_lane_->Reason(b_.id);
  auto res = GetOver(c, "/");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status_code, 502);
  EXPECT_EQ(res->header.Get("X-ZELT-Upstream-Outcome"), "not-sent");
  EXPECT_EQ(http::ReadAll(*res->body).value(),
            "this station has no frontdoor for the LAN lane to reach\n");
}

// The three peers differ only in their build: none, a foreign one, and the same as A's. When both
// builds are named they are cut to eight characters, so "0123456789abcdef" reads 01234567.
TEST_F(Dialing, NoDoorReasonsAndASwitchedOffLane) {
  Start();
  Peer old = b_.asPeer(0);
  old.Build = "";
  Peer other = b_.asPeer(0);
  other.Build = "0123456789abcdef";
  struct Case {
    Peer peer;
    std::string reason;
  } cases[] = {
      {old, "the peer's daemon predates the LAN lane"},
      {other, "the peer published no LAN door (its daemon is 01234567, this one is build-te)"},
      {b_.asPeer(0), "the peer published no LAN door"},
  };
  for (const auto& c : cases) {
    a_lane_->SetPeers({c.peer});
    EXPECT_FALSE(a_lane_->Carries(b_.id));
    EXPECT_FALSE(a_lane_->Dial(base::Context::Background(), b_.id));
    EXPECT_EQ(a_lane_->Reason(b_.id), c.reason);
    // Status works the no-door reason out afresh from the peer record, so this checks that it
    // agrees with what Reason gives.
    EXPECT_EQ(a_lane_->Status(b_.id, "", true).Reason, c.reason);
  }
  // The real port is put back first, so that the switch is the only thing left that can stop the
  // dial.
  a_lane_->SetPeers({b_.asPeer(door_->Port())});
  a_lane_->SetEnabled(false);
  EXPECT_FALSE(a_lane_->Carries(b_.id));
  EXPECT_FALSE(a_lane_->Dial(base::Context::Background(), b_.id));
  PeerLane st = a_lane_->Status(b_.id, "same-network", true);
  EXPECT_EQ(st.Lane, "overlay");
  EXPECT_EQ(st.Reason, "the lane is switched off");
  EXPECT_EQ(st.Finding, "");
}

// The wait doubles with each failure, starting at 2 s. After 32 s the next would be 64 s, which
// the limit cuts to one minute, and the repeated last entry shows that it stays there. The manual
// clock lets the whole series run without real waiting.
TEST_F(Dialing, FailuresBackOffFromTwoSecondsToAMinute) {
  base::ManualClock clock;
  Config cfg = a_.config(a_lines_);
  cfg.Now = &clock;
  Start(cfg, b_.config(b_lines_));
  // A closed port: every dial fails at once.
  auto l = netio::Listen("tcp", "127.0.0.1:0").value();
  const int closed = base::AddrPort::Parse(l->LocalAddr().text).value().port();
  (void)l->Close();
  a_lane_->SetPeers({b_.asPeer(closed)});
  for (std::string_view wait : {"2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s"}) {
    SCOPED_TRACE(wait);
    // Holds at the first moment after each wait, so the dial below is a real attempt and not one
    // turned away by the backoff.
    ASSERT_TRUE(a_lane_->Carries(b_.id));
    EXPECT_FALSE(a_lane_->Dial(base::Context::Background(), b_.id));
    const std::string reason = a_lane_->Reason(b_.id);
    EXPECT_NE(reason.find("connection refused"), std::string::npos) << reason;
    EXPECT_TRUE(reason.ends_with(fmt::format("; overlay for {}", wait))) << reason;
    // During the wait nothing is tried, changed or logged.
    const std::string logged = a_lines_.all();
    // A dial turned away during the wait must not count as another failure: that would double the
    // wait and change the reason compared here.
    EXPECT_FALSE(a_lane_->Carries(b_.id));
    EXPECT_FALSE(a_lane_->Dial(base::Context::Background(), b_.id));
    EXPECT_EQ(a_lane_->Reason(b_.id), reason);
    EXPECT_EQ(a_lines_.all(), logged);
    // Advances by exactly the announced wait, so the end of the wait already belongs to the time
    // when dialing is allowed.
    clock.Advance(*base::ParseDuration(wait));
  }
  // A success clears it.
  a_lane_->SetPeers({b_.asPeer(door_->Port())});
  EXPECT_TRUE(a_lane_->Dial(base::Context::Background(), b_.id));
  EXPECT_EQ(a_lane_->Reason(b_.id), "");
}

TEST_F(Dialing, ALateHandshakeLeavesASpareForItsTargetOnly) {
  // B's secret takes 600 ms: the handshake outlives A's 200 ms patience.
  Config b_cfg = b_.config(b_lines_);
  b_cfg.SharedSecret = [inner = b_.secret()](std::string_view pub) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return inner(pub);
  };
  Config a_cfg = a_.config(a_lines_);
  a_cfg.DialTimeout = base::milliseconds(200);
  Start(a_cfg, b_cfg);

  // The bound lies between A's patience of 200 ms and B's 600 ms, so passing it shows that the
  // dial did not sit out the handshake.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(a_lane_->Dial(base::Context::Background(), b_.id));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  EXPECT_EQ(a_lane_->Reason(b_.id),
            fmt::format("127.0.0.1:{} answered; its handshake is still on its way, overlay until "
                        "it proves",
                        door_->Port()));
  EXPECT_FALSE(a_lane_->Carries(b_.id));  // settling
  // Polls for up to about two seconds while the handshake finishes in the background; the lane
  // carries again once it has proven.
  for (int i = 0; i < 100 && !a_lane_->Carries(b_.id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(a_lane_->Carries(b_.id));
  // No dial has handed out a connection yet, so the late handshake alone has made the lane good.
  EXPECT_EQ(a_lane_->Status(b_.id, "", true).Lane, "lan");

  // A "frontdoor" dial does not take the "backend" spare: it dials afresh
  // and, the handshake being slow again, settles once more.
  EXPECT_FALSE(a_lane_->DialTarget(base::Context::Background(), b_.id, "frontdoor"));
  EXPECT_NE(a_lane_->Reason(b_.id), "");
  // The reason was just seen to be set, so its clearing marks the end of the second slow handshake
  // and the arrival of the frontdoor spare.
  for (int i = 0; i < 100 && !a_lane_->Reason(b_.id).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto quick = std::chrono::steady_clock::now();
  auto c = a_lane_->DialTarget(base::Context::Background(), b_.id, "frontdoor");
  ASSERT_TRUE(c) << a_lane_->Reason(b_.id);
  // A fresh handshake would need at least B's 600 ms, so a dial finished within 100 ms can only
  // have taken the spare.
  EXPECT_LT(std::chrono::steady_clock::now() - quick, std::chrono::milliseconds(100));
  auto res = GetOver(c, "/");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status_code, 502);  // the frontdoor spare, at B's door without that route
}

// The dial gives up after 50 ms while B still needs 300 ms, so Close meets a handshake in flight.
// It has to return promptly all the same, and later dials must fail.
TEST_F(Dialing, CloseWhileAHandshakeSettlesReturns) {
  Config b_cfg = b_.config(b_lines_);
  b_cfg.SharedSecret = [inner = b_.secret()](std::string_view pub) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return inner(pub);
  };
  Config a_cfg = a_.config(a_lines_);
  a_cfg.DialTimeout = base::milliseconds(50);
  Start(a_cfg, b_cfg);
  EXPECT_FALSE(a_lane_->Dial(base::Context::Background(), b_.id));
  const auto began = std::chrono::steady_clock::now();
  a_lane_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_FALSE(a_lane_->Dial(base::Context::Background(), b_.id));
}

// The riding clock starts when an overlay connection is wrapped, not when it is merely counted,
// and Status raises the finding once five minutes have passed. B publishes no door here, so the
// lane stays on the overlay and the finding can quote a fixed reason.
TEST_F(Dialing, ARidingPeerOnTheSameNetworkRaisesAFindingAfterFiveMinutes) {
  base::ManualClock clock;
  Config cfg = a_.config(a_lines_);
  cfg.Now = &clock;
  Start(cfg, b_.config(b_lines_));
  a_lane_->SetPeers({b_.asPeer(0)});
  auto overlay = std::make_shared<netio::testing::FakeConn>();
  (void)a_lane_->Count(b_.id, overlay);
  EXPECT_EQ(a_lane_->Status(b_.id, "same-network", true).Finding, "");
  clock.Advance(base::minutes(6));
  EXPECT_EQ(a_lane_->Status(b_.id, "same-network", true).Finding, "")
      << "Count alone starts no riding clock";

  (void)a_lane_->Wrap(b_.id, overlay);
  // At 4 min 59 s there is no finding; the next second makes exactly five minutes, and the limit
  // itself counts.
  clock.Advance(base::minutes(4) + base::seconds(59));
  EXPECT_EQ(a_lane_->Status(b_.id, "same-network", true).Finding, "");
  clock.Advance(base::seconds(1));
  EXPECT_EQ(a_lane_->Status(b_.id, "same-network", true).Finding,
            "same LAN, riding the overlay for 5 min — the peer published no LAN door");
  // A change of tier restarts the clock.
  EXPECT_EQ(a_lane_->Status(b_.id, "direct", true).Finding, "");
  (void)a_lane_->Wrap(b_.id, overlay);
  clock.Advance(base::minutes(5));
  EXPECT_EQ(a_lane_->Status(b_.id, "same-network", true).Finding, "");
  (void)a_lane_->Wrap(b_.id, overlay);
  // The last reading already stored "same-network", so this time the clock started by Wrap
  // survives and the finding appears.
  clock.Advance(base::minutes(5));
  EXPECT_NE(a_lane_->Status(b_.id, "same-network", true).Finding, "");
  // An offline peer gets no finding however long it rode, and the reading clears its clock.
  EXPECT_EQ(a_lane_->Status(b_.id, "same-network", false).Finding, "");
}

}  // namespace
}  // namespace lanlane
