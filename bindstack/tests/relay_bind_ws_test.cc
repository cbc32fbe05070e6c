// The relay bind over real relay sessions: websocket sessions through the
// fake relay on loopback, where a message too large for the leg's buffer
// arrives whole and must cost the leg nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bindstack/addresses.h"
#include "bindstack/relay_bind.h"
#include "bindstack/relay_frame.h"
#include "bindstack/tests/fake_bind.h"
#include "testing/fake_relay.h"
#include "testing/ws_relay_session.h"

namespace bindstack {
namespace {

using namespace std::chrono_literals;

// Polls about every 2 ms for up to five seconds. The last call, made after the deadline, still
// counts a condition that came true during the final sleep.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

TEST(RelayBindOverWebSockets, AnOversizedMessageFromTheFarSideKeepsTheLeg) {
  relaytest::FakeRelay service;
  auto relay = NewRelayBind(std::make_shared<testing::FakeBind>());
  relay->SetDialer(relaytest::WebSocketRelayDialer(service.URL(), "dev-a"));
  auto opened = relay->Open(0);
  ASSERT_TRUE(opened);
  // The relayed datagram is read from the last receiver of the list.
  auto recv = opened->receivers.back();
  ASSERT_TRUE(relay->Engage("dev-b"));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(5));
  auto far = relaytest::DialRelaySession(ctx, service.URL(), "dev-b", "dev-a");
  // The context bounds the dial alone: the far session is written to and read long after this
  // cancel.
  cancel();
  ASSERT_TRUE(far) << far.error().text();
  ASSERT_TRUE(eventually(
      [&] { return service.Connected("dev-a", "dev-b") && service.Connected("dev-b", "dev-a"); }));

  // One byte over the limit, sent ahead of a good frame on the same session, so the datagram
  // received below can only come from a leg that outlived it.
  std::vector<uint8_t> over(kRelayMaxMessage + 1, 0);
  ASSERT_TRUE((*far)->Write(over));
  std::vector<uint8_t> d(148, 4), frame;
  ASSERT_TRUE(AppendDatagram(frame, d));
  ASSERT_TRUE((*far)->Write(frame));
  // Waiting for the count first means a leg that never got past the large message fails here, not
  // in recv, which is given no deadline.
  ASSERT_TRUE(eventually([&] { return relay->OversizedMessages() == 1; }))
      << "the leg reads past it";

  std::vector<uint8_t> buf(65535);
  std::vector<wireguard::MutableBytes> bufs{buf};
  std::vector<size_t> sizes(1);
  std::vector<wireguard::Endpoint> eps(1);
  auto n = recv(bufs, sizes, eps);
  ASSERT_TRUE(n) << n.error().text();
  // The datagram comes out without its length prefix: 148 bytes, from a frame of 150.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(sizes[0])), d);
  EXPECT_EQ(eps[0].String(), RelayEndpointFor("dev-b").String());
  EXPECT_TRUE(relay->Engaged("dev-b"));

  // And the leg still carries traffic out.
  const wireguard::Bytes one(d);
  ASSERT_TRUE(relay->Send(std::span(&one, 1), RelayEndpointFor("dev-b")));
  std::vector<uint8_t> got(kRelayMaxMessage);
  auto m = (*far)->Read(got);
  ASSERT_TRUE(m) << m.error().text();
  // A single datagram sent out is framed exactly as AppendDatagram frames it, so the same 150
  // bytes serve as the expected value in both directions.
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + static_cast<long>(*m)), frame);
  (void)(*far)->Close();
  ASSERT_TRUE(relay->Close());
}

}  // namespace
}  // namespace bindstack
