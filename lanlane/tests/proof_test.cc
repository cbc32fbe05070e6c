// Frames and proofs of the lane's handshake, without sockets.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "lanlane/handshake.h"
#include "netio/tests/fake_conn.h"

namespace lanlane {
namespace {

// Checks the bytes that frames put on the wire, the errors they give at their limits, and which
// inputs change a handshake proof. The frame tests use a fake connection in place of a peer:
// writes are read back through out(), which takes the fake's own lock, and reads are fed from
// prepared bytes. The proof and target tests call plain functions and keep no state between them.
class WrittenConn : public netio::testing::FakeConn {
 public:
  using FakeConn::FakeConn;
  std::string out() {
    std::lock_guard lk(mu_);
    return written_;
  }
};

TEST(Frame, WritesTheLengthAndBodyAndRefusesLongBodies) {
  WrittenConn c;
  ASSERT_TRUE(writeFrame(c, "dev-1"));
  ASSERT_TRUE(writeFrame(c, ""));
  // The count of 7 is needed because the text holds a zero byte: 05, the five letters of dev-1,
  // then 00 for the empty frame.
  EXPECT_EQ(c.out(), std::string("\x05"
                                 "dev-1\x00",
                                 7));
  // 255 is the largest length that one byte can hold, so 256 is the first body refused.
  ASSERT_TRUE(writeFrame(c, std::string(255, 'a')));
  auto st = writeFrame(c, std::string(256, 'a'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "lan lane: frame too long");
}

TEST(Frame, ReadsWithinTheLimitAndRefusesLongerOrShortFrames) {
  struct Case {
    std::string wire;
    size_t limit;
    // The exact body when ok is true, otherwise a part of the error text.
    std::string body_or_error;
    bool ok;
  } cases[] = {
      {std::string("\x03"
                   "abcrest",
                   8),
       64, "abc", true},
      {std::string("\x00", 1), 64, "", true},
      {std::string(1, '\x41') + std::string(65, 'x'), 64, "lan lane: frame of 65 bytes, limit 64",
       false},
      {std::string("\x05"
                   "ab",
                   3),
       64, "unexpected EOF", false},
      {"", 64, "unexpected EOF", false},
  };
  for (const auto& c : cases) {
    netio::testing::FakeConn conn({c.wire});
    auto got = readFrame(conn, c.limit);
    ASSERT_EQ(bool(got), c.ok) << base::HexEncode(c.wire);
    if (c.ok) {
      EXPECT_EQ(*got, c.body_or_error);
    } else {
      EXPECT_NE(got.error().text().find(c.body_or_error), std::string::npos) << got.error().text();
    }
  }
}

TEST(Proof, IsAnHMACOverEveryPartAndEachPartCounts) {
  const std::string secret(32, '\x07'), exported(32, '\x01');
  const std::string base = proof(secret, kRoleClient, "dev-a", "dev-b", "backend", exported);
  EXPECT_EQ(base.size(), kProofBytes);
  EXPECT_EQ(base, proof(secret, kRoleClient, "dev-a", "dev-b", "backend", exported));
  // RFC 4231 case 2 keys the HMAC the same way: a known answer.
  EXPECT_EQ(base::HexEncode(proof("Jefe", "what do ya want ", "for nothing?", "", "", "")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // One input differs from base in each entry. The second swaps the two ids, so it shows that
  // their order counts too.
  const std::string changed[] = {
      proof(secret, kRoleServer, "dev-a", "dev-b", "backend", exported),
      proof(secret, kRoleClient, "dev-b", "dev-a", "backend", exported),
      proof(secret, kRoleClient, "dev-a", "dev-b", "frontdoor", exported),
      proof(secret, kRoleClient, "dev-a", "dev-b", "backend", std::string(32, '\x02')),
      proof(std::string(32, '\x08'), kRoleClient, "dev-a", "dev-b", "backend", exported),
  };
  for (const auto& p : changed) EXPECT_NE(p, base);
}

TEST(Target, OnlyTheTwoTargetsAreValid) {
  EXPECT_TRUE(validTarget("backend"));
  EXPECT_TRUE(validTarget("frontdoor"));
  for (std::string_view t : {"", "Backend", "backend ", "ssh"}) EXPECT_FALSE(validTarget(t)) << t;
}

}  // namespace
}  // namespace lanlane
