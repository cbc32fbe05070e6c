// HalfClose, Underlying, CloseWhenDone and ReadFull over test doubles.
#include "netio/conn.h"

#include <gtest/gtest.h>

#include "netio/tests/fake_conn.h"

namespace netio {
namespace {

using testing::FakeConn;
using testing::FakeHalfConn;
using testing::HalfClosingWrapper;
using testing::Wrapper;

// Checks how the helper functions treat a chain of wrapped connections, and how ReadFull joins
// short reads. The tests build chains from the fakes and then look at which level was half-closed,
// closed or aborted, since acting on the wrong level is the mistake they are there to catch.
// Contexts are ended by hand or through a ManualClock, so nothing waits for real time.
TEST(HalfClose, HalfClosesTheFirstConnDownTheChainThatCan) {
  // outer(Wrapper) -> middle(Wrapper) -> inner that can half-close.
  auto inner = std::make_shared<FakeHalfConn>();
  auto middle = std::make_shared<Wrapper>(inner);
  auto outer = std::make_shared<Wrapper>(middle);
  ASSERT_TRUE(HalfClose(outer));
  EXPECT_EQ(inner->close_writes(), 1);
  EXPECT_FALSE(inner->closed());
  EXPECT_FALSE(outer->closed());
  EXPECT_FALSE(middle->closed());
}

// The search runs from the outside in. The middle wrapper counts its CloseWrite without forwarding
// it, so a count of 0 on the inner shows that the search stopped there.
TEST(HalfClose, AWrapperThatCanHalfCloseIsUsedBeforeItsInner) {
  auto inner = std::make_shared<FakeHalfConn>();
  auto middle = std::make_shared<HalfClosingWrapper>(inner);
  auto outer = std::make_shared<Wrapper>(middle);
  ASSERT_TRUE(HalfClose(outer));
  EXPECT_EQ(middle->close_writes, 1);
  EXPECT_EQ(inner->close_writes(), 0);
}

TEST(HalfClose, ClosesTheOutermostWhenNoLevelCanHalfClose) {
  auto inner = std::make_shared<FakeConn>();
  auto middle = std::make_shared<Wrapper>(inner);
  auto outer = std::make_shared<Wrapper>(middle);
  ASSERT_TRUE(HalfClose(outer));
  // Closing the inner connection directly would leave this flag false, because a Wrapper sets it
  // only in its own Close.
  EXPECT_TRUE(outer->closed());
  EXPECT_TRUE(inner->closed()) << "the outer close goes down the chain";

  // A plain connection is closed, and a second half-close reports the close error.
  auto plain = std::make_shared<FakeConn>();
  ASSERT_TRUE(HalfClose(plain));
  EXPECT_TRUE(plain->closed());
  // FakeConn refuses a second Close with ErrClosed, and HalfClose has to pass that on.
  auto again = HalfClose(plain);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrClosed));
}

// Unwrap returns null at the middle level, so the walk must end there without dereferencing it.
// The fallback then closes the outermost, whose Close reaches the empty wrapper.
TEST(HalfClose, StopsAtAWrapperWithNothingInside) {
  auto empty = std::make_shared<Wrapper>(nullptr);
  auto outer = std::make_shared<Wrapper>(empty);
  ASSERT_TRUE(HalfClose(outer));
  EXPECT_TRUE(outer->closed());
}

TEST(Underlying, FindsTheInnermostConnection) {
  auto inner = std::make_shared<FakeConn>();
  auto outer = std::make_shared<Wrapper>(std::make_shared<Wrapper>(inner));
  EXPECT_EQ(Underlying(outer), inner);
  EXPECT_EQ(Underlying(inner), inner);
  auto empty = std::make_shared<Wrapper>(nullptr);
  EXPECT_EQ(Underlying(empty), empty) << "a wrapper of nothing is the innermost";
}

TEST(CloseWhenDone, AbortsTheInnermostWithTheContextsError) {
  auto inner = std::make_shared<FakeHalfConn>();
  auto outer = std::make_shared<Wrapper>(std::make_shared<Wrapper>(inner));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The registration must be kept in a variable; dropping it detaches the guard, as a later test
  // shows.
  auto reg = CloseWhenDone(ctx, outer);
  EXPECT_FALSE(inner->closed());
  cancel();
  // The abort reason is the context's own error, so blocked calls can report the cancellation
  // rather than a plain close.
  EXPECT_TRUE(base::Is(inner->aborted(), base::ErrCanceled));
  EXPECT_FALSE(outer->closed()) << "aborting the innermost is enough";
}

// A FakeConn is not Abortable, so the guard falls back to Close on the outermost, which forwards
// it inwards.
TEST(CloseWhenDone, ClosesWhenTheInnermostCannotAbort) {
  base::ManualClock clock;
  auto inner = std::make_shared<FakeConn>();
  auto outer = std::make_shared<Wrapper>(inner);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(5), clock);
  auto reg = CloseWhenDone(ctx, outer);
  // One second short of the 5 s timeout nothing may happen; the next step reaches exactly 5 s and
  // fires it.
  clock.Advance(base::seconds(4));
  EXPECT_FALSE(outer->closed());
  clock.Advance(base::seconds(1));
  EXPECT_TRUE(outer->closed());
  EXPECT_TRUE(inner->closed());
}

TEST(CloseWhenDone, DroppedRegistrationLeavesTheConnAlone) {
  auto conn = std::make_shared<FakeHalfConn>();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  { auto reg = CloseWhenDone(ctx, conn); }
  // The registration's scope has ended by now, so this cancel must not reach the connection.
  cancel();
  EXPECT_FALSE(conn->closed());
  EXPECT_FALSE(conn->aborted());

  // On a context that has already ended the guard acts at once.
  auto late = std::make_shared<FakeHalfConn>();
  auto reg = CloseWhenDone(ctx, late);
  EXPECT_TRUE(base::Is(late->aborted(), base::ErrCanceled));
}

TEST(ReadFull, GathersShortReadsAndReportsAnEarlyEnd) {
  // The first call takes "ab", "c" and then "de" from "defg", which is 2 + 1 + 2 = 5 bytes, and
  // leaves "fg" for the next.
  FakeConn conn({"ab", "c", "defg"});
  char buf[5];
  ASSERT_TRUE(ReadFull(conn, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "abcde");
  // Two bytes arrive and then the stream ends, so a partly filled buffer is an error and not a
  // short success.
  auto short_read = ReadFull(conn, buf, 3);  // only "fg" is left
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(base::Is(short_read.error(), ErrUnexpectedEOF));
  EXPECT_EQ(short_read.error().text(), "unexpected EOF");

  // From here on Read fails outright, which must stay distinct from the early end tested above.
  ASSERT_TRUE(conn.Close());
  auto closed = ReadFull(conn, buf, 1);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrClosed)) << "read errors pass through";
}

}  // namespace
}  // namespace netio
