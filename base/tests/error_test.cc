/*
 * Checks how errors are built, wrapped, joined and searched. Is looks for a sentinel by identity
 * and As for a payload by type, both through wraps and joins, while text() is only the message. An
 * empty Error means no error and tests false.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error ErrNotFoundForTest = NewSentinel("not found");
const Error ErrOtherForTest = NewSentinel("not found");  // same text, other identity

struct Refusal {
  int status;
  std::string reason;
};

TEST(Error, WrapKeepsEveryLevelReachable) {
  Error leaf = Wrap(ErrNotFoundForTest, "github: read network.json");
  // The cause is the first argument and the text comes only from the format, so leaf is named
  // twice: once to stay reachable, once to be printed mid-sentence.
  Error mid = Wrapf(leaf, "enroll: {}; retrying later", leaf);
  Error top = Wrap(mid, "dovand");
  EXPECT_EQ(top.text(), "dovand: enroll: github: read network.json: not found; retrying later");
  EXPECT_TRUE(Is(top, ErrNotFoundForTest));
  EXPECT_TRUE(Is(top, leaf));
  EXPECT_TRUE(Is(top, top));
  EXPECT_FALSE(Is(top, ErrOtherForTest)) << "sentinels compare by identity, not text";
  EXPECT_FALSE(Is(Error(), ErrNotFoundForTest));
  EXPECT_FALSE(Is(top, Error()));
}

TEST(Error, CopiesKeepSentinelIdentity) {
  Error copy = ErrNotFoundForTest;
  std::vector<Error> v{copy};
  EXPECT_TRUE(Is(v[0], ErrNotFoundForTest));
  EXPECT_FALSE(Is(Error("not found"), ErrNotFoundForTest));
}

TEST(Error, AsFindsPayloadThroughWrapsAndJoins) {
  Error typed = WithPayload("admissions: refused", Refusal{403, "pinned elsewhere"});
  Error wrapped = Wrap(Wrap(typed, "sync"), "poll");
  // The payload now sits two wraps deep in the second part, so As has to go on past a first part
  // that has none.
  Error joined = Join({Error("side write failed"), wrapped});
  for (const Error& e : {wrapped, joined}) {
    const Refusal* r = As<Refusal>(e);
    ASSERT_NE(r, nullptr) << e.text();
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->reason, "pinned elsewhere");
  }
  EXPECT_EQ(As<int>(joined), nullptr);
  EXPECT_EQ(As<Refusal>(Error("plain")), nullptr);
  EXPECT_EQ(As<Refusal>(Error()), nullptr);
}

TEST(Error, PayloadWithCauseKeepsBoth) {
  Error e = WithPayload("hosted: 503", Refusal{503, "busy"}, ErrNotFoundForTest);
  EXPECT_TRUE(Is(e, ErrNotFoundForTest));
  ASSERT_NE(As<Refusal>(e), nullptr);
}

TEST(Error, JoinPrintsOnePartPerLineAndSkipsNone) {
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));

  Error only = Error("one");
  // With a single real part Join returns that very error, not a new one around it.
  EXPECT_TRUE(Join({Error(), only}).SameAs(only));

  Error a = Wrap(ErrNotFoundForTest, "first");
  // Four entries give four lines: the empty one adds none and the nested join adds two.
  Error joined = Join({a, Error(), Error("second"), Join({Error("third"), Error("fourth")})});
  EXPECT_EQ(joined.text(), "first: not found\nsecond\nthird\nfourth");
  EXPECT_TRUE(Is(joined, ErrNotFoundForTest));
  EXPECT_TRUE(Is(Wrap(joined, "outer"), ErrNotFoundForTest));
}

TEST(Error, WrapAllReachesEveryCause) {
  Error e = WrapAll({ErrNotFoundForTest, ErrOtherForTest}, "both");
  // Neither cause shows in the text, yet both stay reachable.
  EXPECT_EQ(e.text(), "both");
  EXPECT_TRUE(Is(e, ErrNotFoundForTest));
  EXPECT_TRUE(Is(e, ErrOtherForTest));
}

TEST(Error, ResultsCarryErrors) {
  auto half = [](int x) -> Result<int> {
    // Either return converts to Result<int>: an error for an odd number, a value for an even one.
    if (x % 2) return Failf("odd number {}", x);
    return x / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().text(), "odd number 3");
  EXPECT_FALSE(ErrorOf(half(4)));
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
  EXPECT_EQ(fmt::format("x: {}", Error("y")), "x: y");
}

}  // namespace
}  // namespace base
