// Two overlay nodes, each an engine in a process of its own, on loopback:
// they handshake, carry TCP between their overlay addresses, keep their
// session through an unchanged peer list, and meet again after one drops
// the other and takes it back.
#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/node/sides.h"

namespace engine {
namespace {

using namespace overlaynode;

// Tests steer two nodes with text commands and judge them by their JSON replies. Pair has to come
// first: it hands each side the other's key and loopback port, and that port is known only once
// SetUp has started both. AwaitHandshake then gives a time text that later steps compare with: the
// same text means the session lived on, another one that it was made anew. A listener on b_ must
// be up before a_ dials it.
class OverlayNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = MakeSide("dev-00000000000a", "100.83.1.1");
    b_ = MakeSide("dev-00000000000b", "100.83.1.2");
    ASSERT_TRUE(a_.node && b_.node);
  }

  static Side MakeSide(const std::string& id, const std::string& ip) {
    Side s = Start(ConfigOf(id, ip));
    // A side that did not start goes back as it is, since the checks below need its node. SetUp's
    // ASSERT_TRUE then fails the test; an ASSERT cannot stand here, as it needs a function
    // returning void.
    if (!s.node) return s;
    EXPECT_NE(s.port, 0);
    EXPECT_EQ(s.node->Ready().dump().find(s.priv), std::string::npos) << "the key is never printed";
    return s;
  }

  static json PeerOf(const Side& s) { return overlaynode::PeerOf(s, LoopbackOf(s.port)); }

  // Polls until on reports a handshake with `with` other than `before`;
  // "" when none comes within 15 s.
  static std::string AwaitHandshake(Side& on, const Side& with, const std::string& before = "") {
    std::string hs;
    // The result of the wait decides, not hs: after a timeout hs can still hold the old time equal
    // to before.
    bool came = Eventually(
        [&] {
          hs = LastHandshake(on, with);
          return !hs.empty() && hs != before;
        },
        15s);
    return came ? hs : "";
  }

  void Pair() {
    // A reply without "ok" counts as a refusal, because false is the default.
    ASSERT_TRUE(Call(a_, "peers " + json::array({PeerOf(b_)}).dump()).value("ok", false));
    ASSERT_TRUE(Call(b_, "peers " + json::array({PeerOf(a_)}).dump()).value("ok", false));
  }

  Side a_, b_;
};

TEST_F(OverlayNodes, HandshakeThenTCPBetweenOverlayAddresses) {
  Pair();
  std::string hs = AwaitHandshake(a_, b_);
  ASSERT_FALSE(hs.empty()) << "a handshake within 15 s";
  EXPECT_TRUE(base::ParseRFC3339(hs));

  json listen = Call(b_, "listen 7000 echo");
  ASSERT_TRUE(listen.value("ok", false)) << listen.dump();
  EXPECT_EQ(listen.value("listen", ""), "100.83.1.2:7000");
  json dial = Call(a_, "dial 100.83.1.2:7000 hello over the overlay");
  ASSERT_TRUE(dial.value("ok", false)) << dial.dump();
  EXPECT_EQ(dial.value("reply", ""), "hello over the overlay");

  // A larger transfer, both ways through the echo.
  ASSERT_TRUE(Call(b_, "listen 7001 sink").value("ok", false));
  json bulk = Call(a_, "bulk 100.83.1.2:7001 4000000");
  ASSERT_TRUE(bulk.value("ok", false)) << bulk.dump();
  EXPECT_EQ(bulk.value("bytes", 0), 4000000);

  json states = Call(a_, "states");
  ASSERT_EQ(states["states"].size(), 1u);
  EXPECT_EQ(states["states"][0].value("endpoint", ""), fmt::format("127.0.0.1:{}", b_.port));
  EXPECT_EQ(a_.node->Quit().value_or(-1), 0);
}

TEST_F(OverlayNodes, AnUnchangedPeerListKeepsTheSession) {
  Pair();
  std::string hs = AwaitHandshake(a_, b_);
  ASSERT_FALSE(hs.empty());
  ASSERT_TRUE(Call(b_, "listen 7000 echo").value("ok", false));
  ASSERT_TRUE(Call(a_, "dial 100.83.1.2:7000 one").value("ok", false));

  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(Call(a_, "peers " + json::array({PeerOf(b_)}).dump()).value("ok", false));
  json dial = Call(a_, "dial 100.83.1.2:7000 two");
  ASSERT_TRUE(dial.value("ok", false)) << dial.dump();
  EXPECT_EQ(dial.value("reply", ""), "two");
  // Checked after the second dial, so traffic has already had to use whatever session was left by
  // the repeated lists.
  EXPECT_EQ(LastHandshake(a_, b_), hs) << "no new handshake: the session was kept";
}

TEST_F(OverlayNodes, APeerDroppedAndTakenBackMeetsAgain) {
  Pair();
  std::string hs = AwaitHandshake(a_, b_);
  ASSERT_FALSE(hs.empty());
  ASSERT_TRUE(Call(b_, "listen 7000 echo").value("ok", false));

  ASSERT_TRUE(Call(a_, "peers []").value("ok", false));
  EXPECT_TRUE(Call(a_, "states")["states"].empty());
  ASSERT_TRUE(Call(a_, "peers " + json::array({PeerOf(b_)}).dump()).value("ok", false));
  // Passing hs makes the wait skip the first session's time. Only a_ dropped its peer; b_ kept its
  // list and its listener throughout.
  std::string again = AwaitHandshake(a_, b_, hs);
  ASSERT_FALSE(again.empty()) << "a fresh handshake after the peer came back";
  json dial = Call(a_, "dial 100.83.1.2:7000 back again");
  ASSERT_TRUE(dial.value("ok", false)) << dial.dump();
  EXPECT_EQ(dial.value("reply", ""), "back again");
}

}  // namespace
}  // namespace engine
