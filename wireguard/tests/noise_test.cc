// The handshake between two identities without a device: both sides derive
// matching session keys, and forged, replayed, mis-keyed and flooding
// messages are refused. Cookies: MAC1 binds the receiver's key, MAC2 the
// sender's address and a fresh cookie.
#include <cstring>

#include <gtest/gtest.h>

#include "wireguard/cookie.h"
#include "wireguard/keypair.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"

namespace wireguard {
namespace {

using namespace std::chrono_literals;

// Two identities run the handshake in memory, one writing a message into a byte buffer and the
// other reading it, with the times passed in rather than read from a clock. The path is
// CreateInitiation on a, OpenInitiation and ConsumeInitiation on b, CreateResponse on b,
// ConsumeResponse on a, then BeginSession on both. Most tests follow it part of the way and alter
// one input. The cookie tests use no fixture: a CookieGenerator stamps a message and a
// CookieChecker built from a public key judges it.
struct Side {
  StaticIdentity id;
  Handshake hs;  // the handshake with the other side
};

class HandshakeTest : public ::testing::Test {
 protected:
  // Both identities are set before either public key is copied across. Precompute is handed only
  // its own side's identity, so remote_static has to be filled in first.
  void SetUp() override {
    a_.id.Set(crypto::GeneratePrivateKey());
    b_.id.Set(crypto::GeneratePrivateKey());
    a_.hs.remote_static = b_.id.public_key;
    b_.hs.remote_static = a_.id.public_key;
    a_.hs.Precompute(a_.id);
    b_.hs.Precompute(b_.id);
  }

  // Runs a's initiation through b; true when b took it.
  ConsumeResult Initiate(uint8_t* init, base::WallTime at) {
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. The
    // index 1111 must come back as the receiver of b's response.
    EXPECT_TRUE(a_.hs.CreateInitiation(a_.id, 1111, at, init));
    InitiationOpening opening;
    EXPECT_TRUE(OpenInitiation(b_.id, init, opening));
    EXPECT_EQ(opening.remote_static, a_.id.public_key);
    // The message carries the wall time "at", while the gap between initiations is measured on
    // now_. Tests move the two separately to choose which check refuses.
    return b_.hs.ConsumeInitiation(opening, init, now_, kHandshakeInitiationRate);
  }

  Side a_, b_;
  base::WallTime wall_ = base::WallTime(std::chrono::seconds(1'700'000'000));
  base::SteadyTime now_ = base::SteadyTime(std::chrono::hours(1));
};

TEST_F(HandshakeTest, BothSidesDeriveMatchingSessionKeys) {
  uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_EQ(Initiate(init, wall_), ConsumeResult::kOk);
  ASSERT_TRUE(b_.hs.CreateResponse(2222, resp));
  EXPECT_EQ(wire::Get32(resp + wire::response::kReceiver), 1111u);
  ASSERT_TRUE(a_.hs.ConsumeResponse(a_.id, resp));

  auto ka = a_.hs.BeginSession();
  auto kb = b_.hs.BeginSession();
  ASSERT_TRUE(ka && kb);
  EXPECT_TRUE(ka->initiator);
  EXPECT_FALSE(kb->initiator);
  // One side's sending key is the other's receiving key. The third comparison catches a single key
  // used for both directions, which the first two would let pass.
  EXPECT_EQ(ka->send, kb->receive);
  EXPECT_EQ(ka->receive, kb->send);
  EXPECT_NE(ka->send, ka->receive);
  EXPECT_EQ(ka->local_index, 1111u);
  EXPECT_EQ(ka->remote_index, 2222u);
  EXPECT_EQ(kb->remote_index, 1111u);
  EXPECT_EQ(a_.hs.state, HandshakeState::kZeroed);

  Keypair pa(*ka, now_, 1), pb(*kb, now_, 1);
  const uint8_t msg[] = "hello across";
  // sizeof msg counts the terminating NUL, so 13 bytes are sealed and the output needs
  // kAeadTagSize more.
  uint8_t sealed[sizeof msg + kAeadTagSize], opened[sizeof msg];
  ASSERT_TRUE(pa.Seal(0, 7, Bytes(msg, sizeof msg), sealed));
  ASSERT_TRUE(pb.Open(0, 7, Bytes(sealed, sizeof sealed), opened));
  EXPECT_EQ(std::memcmp(msg, opened, sizeof msg), 0);
}

TEST_F(HandshakeTest, MismatchedPresharedKeysFailTheResponse) {
  // Only b has this key. The initiation is still accepted, so the mismatch shows up only when a
  // consumes the response.
  b_.hs.preshared_key.fill(9);
  uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_EQ(Initiate(init, wall_), ConsumeResult::kOk);
  ASSERT_TRUE(b_.hs.CreateResponse(2222, resp));
  EXPECT_FALSE(a_.hs.ConsumeResponse(a_.id, resp));
}

TEST_F(HandshakeTest, ForgedResponseLeavesThePendingInitiationUsable) {
  uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_EQ(Initiate(init, wall_), ConsumeResult::kOk);
  ASSERT_TRUE(b_.hs.CreateResponse(2222, resp));
  uint8_t forged[kResponseSize];
  std::memcpy(forged, resp, sizeof resp);
  // One flipped bit must fail without ending the handshake: a stays in kInitiationCreated, so the
  // genuine response can still complete it.
  forged[wire::response::kEmpty] ^= 0x80;
  EXPECT_FALSE(a_.hs.ConsumeResponse(a_.id, forged));
  EXPECT_EQ(a_.hs.state, HandshakeState::kInitiationCreated);
  EXPECT_TRUE(a_.hs.ConsumeResponse(a_.id, resp));
  EXPECT_FALSE(a_.hs.ConsumeResponse(a_.id, resp));  // only once
}

TEST_F(HandshakeTest, ResponderRefusesReplaysOldTimestampsAndFloods) {
  uint8_t init[kInitiationSize];
  ASSERT_EQ(Initiate(init, wall_), ConsumeResult::kOk);

  // The same message again: its timestamp is not above the greatest seen.
  now_ += 1s;
  // The saved bytes are opened by hand because Initiate would write a new message over init. The
  // second added to now_ keeps the flood limit from being the reason for refusal.
  InitiationOpening opening;
  ASSERT_TRUE(OpenInitiation(b_.id, init, opening));
  EXPECT_EQ(b_.hs.ConsumeInitiation(opening, init, now_, kHandshakeInitiationRate),
            ConsumeResult::kReplayedTimestamp);
  // An older clock on the initiator's side.
  EXPECT_EQ(Initiate(init, wall_ - 1s), ConsumeResult::kReplayedTimestamp);
  // A newer one, but too soon after the last initiation taken.
  now_ += 1s;
  ASSERT_EQ(Initiate(init, wall_ + 1s), ConsumeResult::kOk);
  now_ += 5ms;
  // The timestamp is newer than the last one taken, so only the 5 ms gap can refuse it. After 20
  // ms more the gap is 25 ms and the next one passes.
  EXPECT_EQ(Initiate(init, wall_ + 2s), ConsumeResult::kFlood);
  now_ += 20ms;
  EXPECT_EQ(Initiate(init, wall_ + 3s), ConsumeResult::kOk);
}

TEST_F(HandshakeTest, TamperedOrMisaddressedInitiationsDoNotOpen) {
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(a_.hs.CreateInitiation(a_.id, 1, wall_, init));
  InitiationOpening opening;
  StaticIdentity other;
  other.Set(crypto::GeneratePrivateKey());
  EXPECT_FALSE(OpenInitiation(other, init, opening));

  uint8_t bad[kInitiationSize];
  std::memcpy(bad, init, sizeof init);
  // A damaged static key field already fails on opening, before any handshake state is involved.
  bad[wire::initiation::kStatic + 3] ^= 1;
  EXPECT_FALSE(OpenInitiation(b_.id, bad, opening));

  // Copying again undoes the first change. A damaged timestamp still opens, so a successful
  // opening does not vouch for it; ConsumeInitiation finds the damage. Nothing was taken by b
  // before, so neither replay nor flood can explain the refusal.
  std::memcpy(bad, init, sizeof init);
  bad[wire::initiation::kTimestamp] ^= 1;
  ASSERT_TRUE(OpenInitiation(b_.id, bad, opening));
  EXPECT_EQ(b_.hs.ConsumeInitiation(opening, bad, now_, kHandshakeInitiationRate),
            ConsumeResult::kBadSeal);
}

TEST(Cookies, Mac1BindsTheReceiversKey) {
  StaticIdentity b, c;
  b.Set(crypto::GeneratePrivateKey());
  c.Set(crypto::GeneratePrivateKey());
  CookieChecker checker_b, checker_c;
  checker_b.Init(b.public_key);
  checker_c.Init(c.public_key);
  CookieGenerator to_b;
  to_b.Init(b.public_key);

  // The MACs cover raw bytes, so filler of the right size will do. Changing byte 10 after stamping
  // shows that MAC1 covers the content as well as the key.
  std::vector<uint8_t> msg(kInitiationSize, 0x11);
  to_b.AddMacs(msg, base::SteadyTime{});
  EXPECT_TRUE(checker_b.CheckMac1(msg));
  EXPECT_FALSE(checker_c.CheckMac1(msg));
  msg[10] ^= 1;
  EXPECT_FALSE(checker_b.CheckMac1(msg));
}

TEST(Cookies, ReplyGivesAMac2ForThatAddressUntilTheCookieAges) {
  StaticIdentity b;
  b.Set(crypto::GeneratePrivateKey());
  CookieChecker checker;
  checker.Init(b.public_key);
  CookieGenerator gen;
  gen.Init(b.public_key);
  base::SteadyTime t(std::chrono::hours(5));
  const uint8_t src[] = {127, 0, 0, 1, 0x1f, 0x90};
  const uint8_t other_src[] = {127, 0, 0, 2, 0x1f, 0x90};

  std::vector<uint8_t> msg(kInitiationSize, 0x22);
  gen.AddMacs(msg, t);
  EXPECT_FALSE(checker.CheckMac2(msg, src, t));  // no cookie yet

  uint8_t reply[kCookieReplySize];
  // The reply is bound to the MAC1 of the message it answers, so gen must have stamped msg before
  // it can consume the reply.
  checker.CreateReply(msg, 77, src, t, reply);
  EXPECT_EQ(reply[0], kMessageCookieReply);
  EXPECT_EQ(wire::Get32(reply + wire::cookie_reply::kReceiver), 77u);
  uint8_t forged[kCookieReplySize];
  std::memcpy(forged, reply, sizeof reply);
  // The forged reply goes first, to show that refusing it leaves gen able to take the real one.
  forged[40] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(Bytes(forged, sizeof forged), t));
  ASSERT_TRUE(gen.ConsumeReply(Bytes(reply, sizeof reply), t));

  // The message needs stamping again, since the first stamp was made without a cookie. The two
  // sources differ in one byte, enough for MAC2 to fail.
  gen.AddMacs(msg, t + 1s);
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_TRUE(checker.CheckMac2(msg, src, t + 1s));
  EXPECT_FALSE(checker.CheckMac2(msg, other_src, t + 1s));

  // Past the refresh time the generator stops sending the stale cookie and
  // the checker's secret has moved on.
  gen.AddMacs(msg, t + 121s);
  EXPECT_FALSE(checker.CheckMac2(msg, src, t + 121s));
}

}  // namespace
}  // namespace wireguard
