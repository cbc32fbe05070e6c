// An overlay connection against a peer played segment by segment by the
// test: it reads what the interface sends and writes back TCP segments it
// builds itself, so it can hold the interface's queue full, send duplicate
// acknowledgements and close and open its window exactly when it wants.
#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "netstack/conn.h"
#include "netstack/interface.h"
#include "netstack/stack.h"

namespace netstack {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kAck = 0x10;

// A TCP segment over IPv4 as it was read from the interface.
struct Segment {
  uint16_t from_port = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t wnd = 0;
  size_t len = 0;  // payload bytes
};

std::optional<Segment> Parse(const uint8_t* p, size_t n) {
  if (n < 20 || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  size_t ihl = size_t(p[0] & 0xF) * 4;
  size_t total = size_t(p[2]) << 8 | p[3];
  if (total > n || total < ihl + 20) return std::nullopt;
  const uint8_t* t = p + ihl;
  size_t thl = size_t(t[12] >> 4) * 4;
  Segment s;
  s.from_port = uint16_t(t[0] << 8 | t[1]);
  std::memcpy(&s.seq, t + 4, 4);
  std::memcpy(&s.ack, t + 8, 4);
  s.seq = ntohl(s.seq);
  s.ack = ntohl(s.ack);
  s.flags = t[13];
  s.wnd = uint16_t(t[14] << 8 | t[15]);
  s.len = total - ihl - thl;
  return s;
}

uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// The peer's end: builds segments from it to the overlay address and feeds
// them into the interface.
class ScriptedPeer {
 public:
  ScriptedPeer(Interface& iface, base::IPAddr self, uint16_t port)
      : iface_(iface), self_(self.bytes4()), port_(port) {}

  // The next packet the interface sends (the caller knows one is queued or
  // about to be).
  Segment Read() {
    auto s = TryRead();
    EXPECT_TRUE(s);
    return s.value_or(Segment{});
  }

  // The next packet, or nothing once the interface is closed.
  std::optional<Segment> TryRead() {
    uint8_t buf[2048];
    auto n = iface_.ReadPacket(buf, sizeof buf);
    if (!n) return std::nullopt;
    return Parse(buf, *n);
  }

  // Everything the interface holds now, without waiting.
  std::vector<Segment> Drain() {
    std::vector<Segment> out;
    for (size_t n = iface_.Counters().Queued; n > 0; n--) out.push_back(Read());
    return out;
  }

  void Send(uint16_t to_port, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd,
            size_t payload = 0, bool mss_option = false) {
    std::vector<uint8_t> p(20 + 20 + (mss_option ? 4 : 0) + payload, 0);
    uint8_t* ip = p.data();
    uint8_t* t = ip + 20;
    size_t thl = 20 + (mss_option ? 4 : 0);
    ip[0] = 0x45;
    ip[2] = uint8_t(p.size() >> 8);
    ip[3] = uint8_t(p.size());
    ip[8] = 64;
    ip[9] = 6;
    auto dst = iface_.Address().bytes4();
    std::memcpy(ip + 12, self_.data(), 4);
    std::memcpy(ip + 16, dst.data(), 4);
    uint16_t c = Fold(SumWords(ip, 20));
    ip[10] = uint8_t(c >> 8);
    ip[11] = uint8_t(c);
    t[0] = uint8_t(port_ >> 8);
    t[1] = uint8_t(port_);
    t[2] = uint8_t(to_port >> 8);
    t[3] = uint8_t(to_port);
    uint32_t nseq = htonl(seq), nack = htonl(ack);
    std::memcpy(t + 4, &nseq, 4);
    std::memcpy(t + 8, &nack, 4);
    t[12] = uint8_t((thl / 4) << 4);
    t[13] = flags;
    t[14] = uint8_t(wnd >> 8);
    t[15] = uint8_t(wnd);
    if (mss_option) {
      t[20] = 2;
      t[21] = 4;
      t[22] = uint8_t(1240 >> 8);
      t[23] = uint8_t(1240 & 0xFF);
    }
    for (size_t i = 0; i < payload; i++) t[thl + i] = uint8_t('a' + i % 26);
    size_t tcp_len = thl + payload;
    uint32_t sum = SumWords(ip + 12, 8) + 6 + uint32_t(tcp_len);
    c = Fold(SumWords(t, tcp_len, sum));
    t[16] = uint8_t(c >> 8);
    t[17] = uint8_t(c);
    ASSERT_TRUE(iface_.DeliverPacket(p.data(), p.size()));
  }

 private:
  Interface& iface_;
  std::array<uint8_t, 4> self_;
  uint16_t port_;
};

// A bound on the retransmission time-out for the rest of a test; a bound set
// before is put back at its end (the stack's default of none cannot be).
class MaxRTO {
 public:
  MaxRTO(Stack& s, base::Duration d) : stack_(s), old_(s.TCPMaxRTO()) {
    EXPECT_TRUE(s.SetTCPMaxRTO(d));
  }
  ~MaxRTO() {
    if (old_ > base::Duration::zero()) {
      (void)stack_.SetTCPMaxRTO(old_);
    }
  }

 private:
  Stack& stack_;
  base::Duration old_;
};

// A fast retransmission that the interface pushes back (its queue is full),
// then a retransmission time-out while it still is, then a window the peer
// closes and opens again: the segment at the peer's acknowledgement point
// has to be the one sent once the queue has room. A send queue whose head
// is a later segment leaves the connection waiting on its persist timer
// with nothing it is allowed to send, for good.
TEST(ScriptedPeer, ALostSegmentIsResentAfterPushBackRetransmissionTimeoutAndZeroWindow) {
  auto stack = Stack::Get();
  const base::IPAddr kPeer = base::IPAddr::V4(100, 64, 9, 1);
  auto made = Interface::Create(stack, {base::IPAddr::V4(100, 64, 9, 2), kOverlayMTU, 3});
  ASSERT_TRUE(made) << made.error().text();
  auto iface = *made;
  ScriptedPeer peer(*iface, kPeer, 7100);

  auto dialed = std::async(std::launch::async, [&] {
    return iface->Dial(base::Context(), base::AddrPort(kPeer, 7100));
  });
  Segment syn = peer.Read();
  ASSERT_EQ(syn.flags & (kSyn | kAck), kSyn);
  const uint16_t port = syn.from_port;
  // No window scale offered: the window is taken as it is written.
  const uint32_t isn = 5000;
  const uint16_t wnd = 60000;
  peer.Send(port, isn, syn.seq + 1, kSyn | kAck, wnd, 0, true);
  ASSERT_EQ(peer.Read().flags & (kSyn | kAck), kAck);
  auto conn = dialed.get();
  ASSERT_TRUE(conn) << conn.error().text();
  const uint32_t start = syn.seq + 1;

  // The first flight fills the interface's queue of three (the initial
  // congestion window); the rest waits in the connection.
  std::vector<uint8_t> data(16 * 1240, 'x');
  ASSERT_TRUE((*conn)->Write(data.data(), data.size()));
  ASSERT_EQ(iface->Counters().Queued, 3u);

  // The first segment is "lost": three duplicate acknowledgements start a
  // fast retransmission, which the full queue refuses. (The first of the
  // four is the first acknowledgement after the handshake: it only records
  // the window.)
  uint64_t pushed = iface->Counters().PushedBack;
  for (int i = 0; i < 4; i++) peer.Send(port, isn + 1, start, kAck, wnd);
  ASSERT_GT(iface->Counters().PushedBack, pushed);

  // The retransmission timer runs out while the queue stays full (a short
  // bound on it from now on): the congestion window falls to one segment.
  MaxRTO bound(*stack, milliseconds(150));
  auto cwnd_is_one = [&] {
    auto info = (*conn)->Info();
    return info && info->SendCwnd == 1;
  };
  for (auto until = steady_clock::now() + std::chrono::seconds(3);
       !cwnd_is_one() && steady_clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(cwnd_is_one()) << "no retransmission time-out";

  // The peer sends a byte and closes its window (the persist timer starts),
  // then, with the queue drained, opens it again.
  peer.Send(port, isn + 1, start, kAck, wnd, 1);
  peer.Send(port, isn + 2, start, kAck, 0);
  (void)peer.Drain();
  peer.Send(port, isn + 2, start, kAck, wnd);

  // The first data the connection sends now must be the segment at the
  // acknowledgement point (at once, or as a probe of the persist timer).
  auto first = std::async(std::launch::async, [&]() -> std::optional<Segment> {
    for (;;) {
      auto s = peer.TryRead();
      if (!s || s->len > 0 || (s->flags & kFin)) return s;
    }
  });
  bool sent = first.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!sent) {
    // Wakes the reader.
    (void)iface->Close();
  }
  ASSERT_TRUE(sent) << "no data segment within 2 s of the window opening";
  auto s = first.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seq, start) << "resent from " << (s->seq - start)
                           << " bytes past the acknowledged point";
  (*conn)->Abort(base::Error());
}

}  // namespace
}  // namespace netstack
