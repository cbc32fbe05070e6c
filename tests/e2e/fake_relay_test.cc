// The fake relay and the websocket relay session, in one process on
// loopback: sessions are paired by self and peer, frames pass whole both
// ways and are counted, a frame for a missing partner is dropped, a frame
// too large for the reader's buffer or for any relay leg (or a text
// message) fails the read,
// and a cut or a local Close ends a read blocked on another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bindstack/relay_bind.h"
#include "testing/fake_relay.h"
#include "testing/ws_relay_session.h"

namespace relaytest {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<bindstack::RelaySession> Open(FakeRelay& relay, std::string_view self,
                                              std::string_view peer) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(5));
  auto s = DialRelaySession(ctx, relay.URL(), self, peer);
  cancel();
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : nullptr;
}

// Polls cond for up to two seconds.
template <class F>
bool Eventually(F cond) {
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A read of s on a thread of its own; the future holds its result.
std::future<base::Result<size_t>> ReadOnAnotherThread(bindstack::RelaySession& s) {
  return std::async(std::launch::async, [&s] {
    std::vector<uint8_t> buf(1024);
    return s.Read(buf);
  });
}

std::string ReadText(bindstack::RelaySession& s, size_t cap = 65536) {
  std::vector<uint8_t> buf(cap);
  auto n = s.Read(buf);
  EXPECT_TRUE(n) << n.error().text();
  return n ? std::string(buf.begin(), buf.begin() + static_cast<long>(*n)) : std::string();
}

TEST(FakeRelay, PairsSessionsAndCarriesWholeFramesBothWays) {
  FakeRelay relay;
  auto a = Open(relay, "dev-a", "dev-b");
  auto b = Open(relay, "dev-b", "dev-a");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Eventually(
      [&] { return relay.Connected("dev-a", "dev-b") && relay.Connected("dev-b", "dev-a"); }));

  ASSERT_TRUE(a->Write(Bytes("one")));
  std::string big(20000, 'x');
  big[0] = 'B';
  big.back() = 'E';
  ASSERT_TRUE(a->Write(Bytes(big)));
  EXPECT_EQ(ReadText(*b), "one");
  EXPECT_EQ(ReadText(*b), big) << "a large frame arrives whole, as one read";
  ASSERT_TRUE(b->Write(Bytes("back")));
  EXPECT_EQ(ReadText(*a), "back");

  // Counted once each write to the partner returns, maybe after the read.
  ASSERT_TRUE(Eventually([&] {
    return relay.CarriedFrom("dev-a", "dev-b").messages == 2u &&
           relay.CarriedFrom("dev-b", "dev-a").messages == 1u;
  }));
  auto ab = relay.CarriedFrom("dev-a", "dev-b");
  EXPECT_EQ(ab.messages, 2u);
  EXPECT_EQ(ab.bytes, 3u + big.size());
  EXPECT_EQ(ab.dropped, 0u);
  auto ba = relay.CarriedFrom("dev-b", "dev-a");
  EXPECT_EQ(ba.messages, 1u);
  EXPECT_EQ(ba.bytes, 4u);
  EXPECT_EQ(relay.SessionsOpened(), 2);
  (void)a->Close();
  (void)b->Close();
}

TEST(FakeRelay, AFrameForAMissingPartnerIsDroppedNotHeld) {
  FakeRelay relay;
  auto a = Open(relay, "dev-a", "dev-b");
  auto c = Open(relay, "dev-c", "dev-a");  // pairs with nobody: a's session is towards b
  ASSERT_TRUE(a && c);
  ASSERT_TRUE(a->Write(Bytes("lost")));
  ASSERT_TRUE(Eventually([&] { return relay.CarriedFrom("dev-a", "dev-b").dropped == 1; }));
  auto b = Open(relay, "dev-b", "dev-a");
  ASSERT_TRUE(b);
  ASSERT_TRUE(Eventually([&] { return relay.Connected("dev-b", "dev-a"); }));
  ASSERT_TRUE(a->Write(Bytes("found")));
  EXPECT_EQ(ReadText(*b), "found") << "the dropped frame is not delivered late";
  // The relay counts a message once its write to the partner returns,
  // which may be after the partner has read it.
  EXPECT_TRUE(Eventually([&] { return relay.CarriedFrom("dev-a", "dev-b").messages == 1u; }));
  EXPECT_EQ(relay.CarriedFrom("dev-a", "dev-c").messages, 0u);
}

TEST(FakeRelay, AFrameLargerThanTheBufferFailsTheRead) {
  FakeRelay relay;
  auto a = Open(relay, "dev-a", "dev-b");
  auto b = Open(relay, "dev-b", "dev-a");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Eventually([&] { return relay.Connected("dev-b", "dev-a"); }));
  ASSERT_TRUE(a->Write(Bytes(std::string(101, 'y'))));
  std::vector<uint8_t> buf(100, 0);
  auto n = b->Read(buf);
  ASSERT_FALSE(n) << "read " << *n << " bytes of a 101-byte frame";
  EXPECT_EQ(n.error().text(), "relay session: a frame of 101 bytes does not fit a 100-byte buffer");
  EXPECT_EQ(buf[0], 0) << "nothing of the frame was copied";
  ASSERT_TRUE(a->Write(Bytes(std::string(100, 'z'))));
  EXPECT_EQ(ReadText(*b, 100), std::string(100, 'z'))
      << "a frame of exactly the buffer's size fits";
}

// A session takes messages up to what the relay carries at all; a far side
// that sends more loses its own session at the relay, and nothing of the
// message reaches the partner, whose session goes on.
TEST(FakeRelay, AMessageOverWhatTheRelayCarriesEndsOnlyTheSendersSession) {
  FakeRelay relay;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(5));
  auto raw = http::WebSocket::Dial(ctx, relay.SessionURL("dev-a", "dev-b"));
  cancel();
  ASSERT_TRUE(raw) << raw.error().text();
  auto b = Open(relay, "dev-b", "dev-a");
  ASSERT_TRUE(b);
  ASSERT_TRUE(Eventually(
      [&] { return relay.Connected("dev-a", "dev-b") && relay.Connected("dev-b", "dev-a"); }));
  // The relay may cut the write short: it stops reading at the header.
  (void)(*raw)->WriteMessage(http::MessageType::kBinary, std::string(kSessionReadLimit + 1, 'f'));
  EXPECT_FALSE((*raw)->ReadMessage()) << "the relay ends the sender's session";
  EXPECT_TRUE(Eventually([&] { return !relay.Connected("dev-a", "dev-b"); }));
  EXPECT_TRUE(relay.Connected("dev-b", "dev-a"));
  (void)(*raw)->Close();
}

TEST(FakeRelay, ATextMessageIsNotTakenForAFrame) {
  FakeRelay relay;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(5));
  auto raw = http::WebSocket::Dial(ctx, relay.SessionURL("dev-a", "dev-b"));
  cancel();
  ASSERT_TRUE(raw) << raw.error().text();
  auto b = Open(relay, "dev-b", "dev-a");
  ASSERT_TRUE(b);
  ASSERT_TRUE(Eventually(
      [&] { return relay.Connected("dev-a", "dev-b") && relay.Connected("dev-b", "dev-a"); }));
  ASSERT_TRUE((*raw)->WriteMessage(http::MessageType::kText, "hello"));
  std::vector<uint8_t> buf(64);
  auto n = b->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "relay session: a text message of 5 bytes where a frame belongs");
  ASSERT_TRUE((*raw)->WriteMessage(http::MessageType::kBinary, "frame"));
  EXPECT_EQ(ReadText(*b), "frame") << "the relay passes each message with its type";
  (void)(*raw)->Close();
}

TEST(FakeRelay, ACutEndsTheBlockedReadAndTheSession) {
  FakeRelay relay;
  auto a = Open(relay, "dev-a", "dev-b");
  ASSERT_TRUE(a);
  ASSERT_TRUE(Eventually([&] { return relay.Connected("dev-a", "dev-b"); }));
  auto reading = ReadOnAnotherThread(*a);
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout) << "nothing to read yet";
  ASSERT_TRUE(relay.Cut("dev-a", "dev-b"));
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready) << "the cut ends the read";
  EXPECT_FALSE(reading.get());
  EXPECT_FALSE(relay.Connected("dev-a", "dev-b"));
  EXPECT_FALSE(relay.Cut("dev-a", "dev-b"));
  (void)a->Close();
}

TEST(FakeRelay, CloseEndsAReadBlockedOnAnotherThread) {
  FakeRelay relay;
  auto a = Open(relay, "dev-a", "dev-b");
  ASSERT_TRUE(a);
  ASSERT_TRUE(Eventually([&] { return relay.Connected("dev-a", "dev-b"); }));
  auto reading = ReadOnAnotherThread(*a);
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  (void)a->Close();
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(reading.get());
  EXPECT_TRUE(Eventually([&] { return !relay.Connected("dev-a", "dev-b"); }))
      << "the relay saw the session end";
  EXPECT_FALSE(a->Write(Bytes("late"))) << "a closed session takes no frames";
}

TEST(FakeRelay, ARequestWithoutPeerIsRefused) {
  FakeRelay relay;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(5));
  auto ws = http::WebSocket::Dial(ctx, relay.URL() + "?self=dev-a");
  cancel();
  ASSERT_FALSE(ws);
  EXPECT_TRUE(base::Is(ws.error(), http::ErrBadHandshake)) << ws.error().text();
  EXPECT_EQ(relay.SessionsOpened(), 0);
}

}  // namespace
}  // namespace relaytest
