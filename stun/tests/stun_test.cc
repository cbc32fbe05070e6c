/*
 * Checks STUN encoding and parsing against datagrams built by hand, then the client's
 * retransmission, answer matching and move to the next server, all without a network. The message
 * builders mask addresses with their own literals, so a mistake in the production masking is not
 * mirrored here. Client tests mostly plug in a scripted send function that records each request
 * and may hand an answer to Deliver before it returns. Where the client has to wait out silence, a
 * second thread moves a manual clock, so the asserted delays are simulated time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "stun/client.h"
#include "stun/message.h"

namespace stun {
namespace {

using Bytes = std::vector<uint8_t>;

// A fixed id, a0 to ab. Its bytes all differ, so a shifted or swapped copy shows up as a mismatch.
TransactionID Tid() {
  TransactionID id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xa0 + i);
  return id;
}

void Put16(Bytes& b, uint16_t v) {
  b.push_back(v >> 8);
  b.push_back(v & 0xff);
}

// A message with the given type and attributes (type, value) and the right
// length; `length_override` forces the declared attribute length.
Bytes Msg(uint16_t type, std::vector<std::pair<uint16_t, Bytes>> attrs, int length_override = -1,
          const TransactionID& id = Tid()) {
  Bytes body;
  for (auto& [t, v] : attrs) {
    Put16(body, t);
    // The declared length is that of the bare value, before the padding added below: 'abc'
    // declares 3 but takes 4 bytes of the body.
    Put16(body, static_cast<uint16_t>(v.size()));
    body.insert(body.end(), v.begin(), v.end());
    while (body.size() % 4) body.push_back(0);
  }
  Bytes b;
  Put16(b, type);
  // Any override from 0 up replaces just the length field and leaves the body as built, which lets
  // a test declare more than it carries.
  Put16(b, static_cast<uint16_t>(length_override >= 0 ? length_override : body.size()));
  for (int s : {24, 16, 8, 0}) b.push_back((kMagicCookie >> s) & 0xff);
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes V4Attr(base::AddrPort a, bool xored) {
  Bytes v{0, 1};
  uint16_t port = a.port() ^ (xored ? 0x2112 : 0);
  Put16(v, port);
  auto ip = a.ip().bytes4();
  uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
  for (int i = 0; i < 4; ++i) v.push_back(ip[i] ^ (xored ? cookie[i] : 0));
  return v;
}

Bytes V6XorAttr(base::AddrPort a, const TransactionID& id) {
  Bytes v{0, 2};
  Put16(v, a.port() ^ 0x2112);
  auto ip = a.ip().bytes16();
  uint8_t mask[16] = {0x21, 0x12, 0xa4, 0x42};
  // The last 12 mask bytes come from the id, so an IPv6 address decodes correctly only with the id
  // it was built for.
  for (int i = 0; i < 12; ++i) mask[4 + i] = id[i];
  for (int i = 0; i < 16; ++i) v.push_back(ip[i] ^ mask[i]);
  return v;
}

// Two different endpoints, so a test can tell which of two competing attributes or answers was
// taken.
const base::AddrPort kSeenV4(base::IPAddr::V4(203, 0, 113, 7), 41641);
const base::AddrPort kOtherV4(base::IPAddr::V4(198, 51, 100, 1), 1000);

TEST(StunMessage, RequestBytes) {
  auto b = MarshalRequest(Tid());
  Bytes want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  for (uint8_t x : Tid()) want.push_back(x);
  EXPECT_EQ(Bytes(b.begin(), b.end()), want);
  EXPECT_TRUE(IsMessage(b));
}

TEST(StunMessage, ParseMappedAddresses) {
  auto ip6 = base::AddrPort(*base::IPAddr::Parse("2001:db8::1234"), 5000);
  // Sent with the IPv6 family and all 16 bytes; the parser must hand it back in that form and not
  // shorten it to 192.0.2.9.
  auto mapped6 = base::AddrPort(*base::IPAddr::Parse("::ffff:192.0.2.9"), 7);
  struct Case {
    const char* name;
    Bytes msg;
    base::AddrPort want;
  } cases[] = {
      {"xor wins when first",
       Msg(kBindingSuccess, {{0x0020, V4Attr(kSeenV4, true)}, {0x0001, V4Attr(kOtherV4, false)}}),
       kSeenV4},
      {"xor wins when last",
       Msg(kBindingSuccess, {{0x0001, V4Attr(kOtherV4, false)}, {0x0020, V4Attr(kSeenV4, true)}}),
       kSeenV4},
      {"plain alone", Msg(kBindingSuccess, {{0x0001, V4Attr(kSeenV4, false)}}), kSeenV4},
      {"later duplicate wins",
       Msg(kBindingSuccess, {{0x0020, V4Attr(kOtherV4, true)}, {0x0020, V4Attr(kSeenV4, true)}}),
       kSeenV4},
      {"ipv6 xored with the transaction id",
       Msg(kBindingSuccess, {{0x0020, V6XorAttr(ip6, Tid())}}), ip6},
      {"ipv4-mapped stays ipv6", Msg(kBindingSuccess, {{0x0020, V6XorAttr(mapped6, Tid())}}),
       mapped6},
      {"unknown attributes skipped with padding",
       Msg(kBindingSuccess, {{0x8022, Bytes{'a', 'b', 'c'}}, {0x0020, V4Attr(kSeenV4, true)}}),
       kSeenV4},
      {"none", Msg(kBindingSuccess, {}), base::AddrPort()},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.msg);
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    EXPECT_EQ(m->Type, kBindingSuccess) << c.name;
    EXPECT_EQ(m->TransactionID, Tid()) << c.name;
    EXPECT_EQ(m->MappedAddress, c.want) << c.name << ": got " << m->MappedAddress.String();
  }
}

// Each case is matched on its full error text, so it has to fail at the intended check and not at
// an earlier one.
TEST(StunMessage, ParseErrors) {
  Bytes trailing = Msg(kBindingSuccess, {});
  trailing.push_back(0);
  // The value is padded to 4 bytes in the body, but its declared length stays 2, below the 4 that
  // an address attribute needs.
  Bytes short_attr = Msg(kBindingSuccess, {{0x0020, Bytes{0, 1}}});
  Bytes bad_family = Msg(kBindingSuccess, {{0x0001, Bytes{0, 3, 0, 1, 1, 2, 3, 4}}});
  // Four address bytes would do for IPv4; family 2 wants 16.
  Bytes short_v6 = Msg(kBindingSuccess, {{0x0020, Bytes{0, 2, 0, 1, 1, 2, 3, 4}}});
  // An attribute that claims 8 bytes with only 4 after its header.
  Bytes overrun = Msg(kBindingSuccess, {{0x0001, Bytes{0, 1, 0, 1}}});
  // Patches the low byte of the attribute's length. The message length still matches the datagram,
  // so the error comes from the attribute walk: 8 body bytes less the 4-byte attribute header
  // leave 4.
  overrun[kHeaderSize + 3] = 8;
  Bytes not_stun = Msg(kBindingSuccess, {});
  // 0x40 sets one of the two top bits while the size and the cookie stay valid.
  not_stun[0] = 0x40;
  // The length 6 case also runs past its empty body, so its text pins the multiple-of-4 check as
  // the earlier one.
  struct Case {
    const char* name;
    Bytes msg;
    std::string want;
  } cases[] = {
      {"too short", Bytes(19, 0), "stun: not a STUN message (19 bytes)"},
      {"top bits", not_stun, "stun: not a STUN message (20 bytes)"},
      {"length 6", Msg(kBindingSuccess, {}, 6), "stun: message length 6 is not a multiple of 4"},
      {"declared past end", Msg(kBindingSuccess, {}, 8),
       "stun: message declares 8 bytes of attributes but the datagram holds 0"},
      {"value overrun", overrun,
       "stun: attribute 0x0001 declares 8 bytes with 4 left in the message"},
      {"address header", short_attr, "stun: address attribute is shorter than its own header"},
      {"family", bad_family, "stun: address family 0x03 is neither IPv4 nor IPv6"},
      {"v6 too short", short_v6, "stun: address attribute holds 4 bytes, want 16 for its family"},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.msg);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().text(), c.want) << c.name;
  }
  EXPECT_TRUE(Parse(trailing)) << "bytes beyond the declared length are ignored";
}

// A scripted server: the send function records each request and may answer
// the nth one through Deliver.
struct Server {
  base::ManualClock clock;
  // Held while a request is recorded; the tests read sent_at and ids without it once the query has
  // returned.
  std::mutex mu;
  std::vector<base::SteadyTime> sent_at;
  std::vector<TransactionID> ids;
  // n counts requests from 1 across all destinations. Returning nullopt plays a silent server;
  // leaving the function unset does so for every request.
  std::function<std::optional<Bytes>(int n, const TransactionID&)> answer;
  // Set after construction, because the Client needs Send() first. It must be set before a request
  // whose answer is to be delivered.
  Client* client = nullptr;

  // The returned function captures this, so the Server has to outlive the Client. The tests
  // declare it first, and it is therefore destroyed last.
  SendFunc Send() {
    return [this](std::span<const uint8_t> b, const base::AddrPort&) -> base::Status {
      TransactionID id;
      std::copy(b.begin() + 8, b.begin() + 20, id.begin());
      int n;
      {
        // The lock ends with this block, so the answer callback and Deliver run without it.
        std::lock_guard lk(mu);
        sent_at.push_back(clock.Now());
        ids.push_back(id);
        n = static_cast<int>(ids.size());
      }
      if (answer) {
        // The answer arrives while the client is still inside its send call, so the client must
        // already be able to match this id by then.
        if (auto a = answer(n, id)) client->Deliver(*a);
      }
      return {};
    };
  }
};

const base::AddrPort kServer(base::IPAddr::V4(127, 0, 0, 1), 3478);

// Runs q, stepping the manual clock to each of the query's waits in turn.
template <class F>
auto DriveClock(Server& s, F q) {
  std::atomic<bool> done{false};
  // The query blocks the calling thread until simulated time moves, so the stepping has to happen
  // on another one.
  std::thread driver([&] {
    while (!done) s.clock.AdvanceToNext(base::milliseconds(20));
  });
  auto r = q();
  done = true;
  // Joining before the return keeps the thread from outliving done and s, which it uses by
  // reference.
  driver.join();
  return r;
}

// The gaps double, 500 ms and then 1000 ms, which puts the requests at 0, 500 and 1500 ms. All
// three must carry one id, so that an answer to any of them would match.
TEST(StunClient, RetransmitsSameRequestUntilTheThirdIsAnswered) {
  Server s;
  Client c(s.Send(), {WithClock(s.clock)});
  s.client = &c;
  s.answer = [](int n, const TransactionID& id) -> std::optional<Bytes> {
    if (n < 3) return std::nullopt;
    return Msg(kBindingSuccess, {{0x0020, V4Attr(kSeenV4, true)}}, -1, id);
  };
  auto start = s.clock.Now();
  auto r = DriveClock(s, [&] { return c.Query(base::Context(), kServer); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, kSeenV4);
  ASSERT_EQ(s.sent_at.size(), 3u);
  EXPECT_EQ(s.sent_at[0] - start, base::milliseconds(0));
  EXPECT_EQ(s.sent_at[1] - start, base::milliseconds(500));
  EXPECT_EQ(s.sent_at[2] - start, base::milliseconds(1500));
  EXPECT_EQ(s.ids[0], s.ids[1]);
  EXPECT_EQ(s.ids[1], s.ids[2]);
  EXPECT_EQ(c.Pending(), 0u);
}

// After the third request at 1500 ms comes a last wait of 2000 ms: 500 + 1000 + 2000 = 3500. No
// answer is scripted, so s.client can stay null.
TEST(StunClient, SilentServerFailsAfterThreeAndAHalfSeconds) {
  Server s;
  Client c(s.Send(), {WithClock(s.clock)});
  auto start = s.clock.Now();
  auto r = DriveClock(s, [&] { return c.Query(base::Context(), kServer); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stun: 127.0.0.1:3478 did not answer 3 requests");
  EXPECT_EQ(s.clock.Now() - start, base::milliseconds(3500));
}

// Each answer carries the right id, so it does reach the query; what is tested is the verdict on
// its type and content.
TEST(StunClient, AnswersAreJudged) {
  struct Case {
    uint16_t type;
    std::vector<std::pair<uint16_t, Bytes>> attrs;
    std::string want_error;
  } cases[] = {
      {kBindingError, {}, "stun: 127.0.0.1:3478 refused the binding request"},
      {kBindingSuccess, {}, "stun: 127.0.0.1:3478 answered without a mapped address"},
      {0x0004,
       {},
       "stun: 127.0.0.1:3478 answered with message type 0x0004, want a binding response"},
  };
  for (const auto& k : cases) {
    Server s;
    Client c(s.Send(), {WithClock(s.clock)});
    s.client = &c;
    s.answer = [&](int, const TransactionID& id) -> std::optional<Bytes> {
      return Msg(k.type, k.attrs, -1, id);
    };
    // No clock driver is needed: the answer comes in during the send, and the query should end
    // without waiting.
    auto r = c.Query(base::Context(), kServer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), k.want_error);
    EXPECT_EQ(s.sent_at.size(), 1u) << "no retransmission after an answer";
  }
}

TEST(StunClient, SendFailureEndsAtOnce) {
  Client c([](std::span<const uint8_t>, const base::AddrPort&) -> base::Status {
    return base::Failf("network is unreachable");
  });
  auto r = c.Query(base::Context(), kServer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stun: send to 127.0.0.1:3478: network is unreachable");
}

TEST(StunClient, StrayLateAndDuplicateAnswersChangeNothing) {
  Server s;
  Client c(s.Send(), {WithClock(s.clock)});
  s.client = &c;
  TransactionID stray{};
  s.answer = [&](int, const TransactionID& id) -> std::optional<Bytes> {
    // The stray answer comes first and holds the other address, so a client that took whatever
    // arrives first would return kOtherV4.
    c.Deliver(Msg(kBindingSuccess, {{0x0020, V4Attr(kOtherV4, true)}}, -1, stray));
    Bytes first = Msg(kBindingSuccess, {{0x0020, V4Attr(kSeenV4, true)}}, -1, id);
    c.Deliver(first);
    first.assign(first.size(), 0);  // Deliver must have copied
    // Server::Send delivers this one after the right answer was already taken; the first answer
    // has to stand.
    return Msg(kBindingSuccess, {{0x0020, V4Attr(kOtherV4, true)}}, -1, id);  // duplicate
  };
  auto r = c.Query(base::Context(), kServer);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, kSeenV4);
  // By now the query is over. An answer to its id must neither fail nor bring back a pending
  // entry.
  c.Deliver(Msg(kBindingSuccess, {{0x0020, V4Attr(kOtherV4, true)}}, -1, s.ids[0]));  // late
  EXPECT_EQ(c.Pending(), 0u);
}

TEST(StunClient, DiscoverWithEndedContextAsksOnlyTheFirstServer) {
  Server s;
  Client c(s.Send(), {WithClock(s.clock)});
  // An empty list fails without sending; the single request counted at the end covers this call as
  // well.
  EXPECT_EQ(c.Discover(base::Context(), {}).error().text(), "stun: no servers to ask");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto second = base::AddrPort(base::IPAddr::V4(127, 0, 0, 2), 3478);
  // Even with the context already cancelled, one request goes out to the first server. The
  // cancellation then stops the walk before the second, and its cause stays reachable through the
  // wrapped error.
  auto r = c.Discover(ctx, {kServer, second});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stun: no server answered: stun: 127.0.0.1:3478: context canceled");
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(s.sent_at.size(), 1u);
}

TEST(StunClient, DiscoverFallsThroughToTheNextServer) {
  Server s;
  Client c(s.Send(), {WithClock(s.clock), WithAttempts(1)});
  s.client = &c;
  // The script tells the servers apart by request number alone: the refusal ends the first
  // server's turn, so request 2 belongs to the second. Its answer uses the plain attribute, which
  // must suffice when no xored one is present.
  s.answer = [&](int n, const TransactionID& id) -> std::optional<Bytes> {
    if (n == 1) return Msg(kBindingError, {}, -1, id);
    return Msg(kBindingSuccess, {{0x0001, V4Attr(kSeenV4, false)}}, -1, id);
  };
  auto second = base::AddrPort(base::IPAddr::V4(127, 0, 0, 2), 3478);
  auto r = c.Discover(base::Context(), {kServer, second});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, kSeenV4);
}

}  // namespace
}  // namespace stun

namespace stun {
namespace {

// Checks that the encoder's masking and length agree with the parser for both address sizes.
TEST(StunMessage, SuccessAnswerRoundTrips) {
  for (const char* text : {"203.0.113.7:41641", "[2001:db8::1234]:5000"}) {
    auto ap = *base::AddrPort::Parse(text);
    auto m = Parse(MarshalBindingSuccess(Tid(), ap));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->Type, kBindingSuccess);
    EXPECT_EQ(m->MappedAddress, ap);
  }
}

}  // namespace
}  // namespace stun
