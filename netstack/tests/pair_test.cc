// Overlay connections between two interfaces of the one stack, joined in
// memory: data both ways, half-close, closing and aborting from another
// thread, deadlines, cancelled dials, keepalive and the user time-out on a
// silenced link, the buffer cap, resets, loopback and the report's rows.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "netio/conn.h"
#include "netio/tests/fake_conn.h"
#include "netstack/conn.h"
#include "netstack/interface.h"
#include "netstack/keepalive.h"
#include "netstack/listener.h"
#include "netstack/stats.h"
#include "netstack/tests/link.h"
#include "netstack/tests/stream_data.h"
#include "netstack/tuning.h"

namespace netstack {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Link;

using testing::Pattern;
using testing::ReadToEnd;

struct Pair {
  std::shared_ptr<OverlayListener> listener;
  std::shared_ptr<OverlayConn> dialed;    // on a
  std::shared_ptr<netio::Conn> accepted;  // on b
};

Pair Connect(Link& link, uint16_t port = 8080) {
  Pair p;
  auto l = link.b().Listen(base::AddrPort(link.b().Address(), port));
  EXPECT_TRUE(l) << l.error().text();
  p.listener = *l;
  auto c = link.a().Dial(base::Context(), base::AddrPort(link.b().Address(), port));
  EXPECT_TRUE(c) << c.error().text();
  p.dialed = *c;
  auto a = p.listener->Accept();
  EXPECT_TRUE(a) << a.error().text();
  p.accepted = *a;
  return p;
}

// Runs f on a thread and says whether it finished within limit.
template <class F>
bool FinishesWithin(std::chrono::milliseconds limit, F f) {
  auto fut = std::async(std::launch::async, std::move(f));
  return fut.wait_for(limit) == std::future_status::ready;
}

TEST(OverlayPair, CarriesBulkDataBothWaysAtOnce) {
  Link link;
  Pair p = Connect(link);
  const auto up = Pattern(12 << 20, 1), down = Pattern(9 << 20, 2);
  std::vector<uint8_t> got_up, got_down;
  std::thread w1([&] {
    ASSERT_TRUE(p.dialed->Write(up.data(), up.size()));
    ASSERT_TRUE(p.dialed->CloseWrite());
  });
  std::thread w2([&] {
    ASSERT_TRUE(p.accepted->Write(down.data(), down.size()));
    ASSERT_TRUE(netio::HalfClose(p.accepted));
  });
  std::thread r1([&] { got_up = ReadToEnd(*p.accepted); });
  got_down = ReadToEnd(*p.dialed);
  w1.join();
  w2.join();
  r1.join();
  EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size();
  EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size();
  EXPECT_EQ(p.dialed->LocalAddr().text.rfind("100.64.0.1:", 0), 0u);
  EXPECT_EQ(p.dialed->RemoteAddr().text, "100.64.0.2:8080");
  EXPECT_EQ(p.accepted->LocalAddr().text, "100.64.0.2:8080");
}

TEST(OverlayPair, HalfCloseLetsTheAnswerFlowBack) {
  Link link;
  Pair p = Connect(link);
  ASSERT_TRUE(p.dialed->Write("question"));
  ASSERT_TRUE(p.dialed->CloseWrite());
  auto q = ReadToEnd(*p.accepted);  // ends: the far side saw end of input
  EXPECT_EQ(std::string(q.begin(), q.end()), "question");
  const auto answer = Pattern(3 << 20, 3);
  ASSERT_TRUE(p.accepted->Write(answer.data(), answer.size()));
  ASSERT_TRUE(p.accepted->Close());
  EXPECT_TRUE(ReadToEnd(*p.dialed) == answer);
  // Writing after CloseWrite fails; a second CloseWrite is harmless.
  EXPECT_FALSE(p.dialed->Write("more"));
  EXPECT_TRUE(p.dialed->CloseWrite());
}

TEST(OverlayPair, CloseFromAThirdThreadWakesTheReaderAndTheWriter) {
  Link link;
  Pair p = Connect(link);
  // The far side never reads, so the writer fills both buffers and blocks;
  // nothing comes back, so the reader blocks too.
  std::atomic<bool> writer_in{false};
  auto big = Pattern(32 << 20, 4);
  auto writer = std::async(std::launch::async, [&] {
    writer_in = true;
    return p.dialed->Write(big.data(), big.size());
  });
  auto reader = std::async(std::launch::async, [&] {
    uint8_t b[16];
    return p.dialed->Read(b, sizeof b);
  });
  while (!writer_in) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_EQ(writer.wait_for(milliseconds(0)), std::future_status::timeout)
      << "the writer did not block";
  ASSERT_TRUE(p.dialed->Close());
  ASSERT_EQ(writer.wait_for(milliseconds(2000)), std::future_status::ready);
  ASSERT_EQ(reader.wait_for(milliseconds(2000)), std::future_status::ready);
  auto w = writer.get();
  auto r = reader.get();
  ASSERT_FALSE(w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(w.error(), netio::ErrClosed)) << w.error().text();
  EXPECT_TRUE(base::Is(r.error(), netio::ErrClosed)) << r.error().text();
  EXPECT_TRUE(base::Is(p.dialed->Close().error(), netio::ErrClosed));
}

TEST(OverlayPair, AbortFailsBlockedCallsWithItsReasonAndResetsThePeer) {
  Link link;
  Pair p = Connect(link);
  const base::Error why = base::NewSentinel("bridge cut");
  auto reader = std::async(std::launch::async, [&] {
    uint8_t b[16];
    return p.dialed->Read(b, sizeof b);
  });
  std::this_thread::sleep_for(milliseconds(50));
  p.dialed->Abort(why);
  ASSERT_EQ(reader.wait_for(milliseconds(2000)), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), why));
  EXPECT_TRUE(base::Is(p.dialed->Write("x").error(), why));
  uint8_t b[16];
  auto far = p.accepted->Read(b, sizeof b);
  ASSERT_FALSE(far);
  EXPECT_TRUE(base::Is(far.error(), ErrConnectionReset)) << far.error().text();
}

TEST(OverlayPair, DeadlinesTimeOutAndCanBeMovedFromAnotherThread) {
  Link link;
  Pair p = Connect(link);
  uint8_t b[16];
  ASSERT_TRUE(p.dialed->SetReadDeadline(steady_clock::now() + milliseconds(50)));
  auto t0 = steady_clock::now();
  auto r = p.dialed->Read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), netio::ErrTimeout));
  EXPECT_GE(steady_clock::now() - t0, milliseconds(45));

  // A blocked read wakes when another thread moves the deadline into the past.
  ASSERT_TRUE(p.dialed->SetReadDeadline(netio::kNoDeadline));
  auto reader = std::async(std::launch::async, [&] { return p.dialed->Read(b, sizeof b); });
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(p.dialed->SetReadDeadline(steady_clock::now() - milliseconds(1)));
  ASSERT_EQ(reader.wait_for(milliseconds(1000)), std::future_status::ready);
  EXPECT_TRUE(base::Is(reader.get().error(), netio::ErrTimeout));

  // Clearing the deadline makes the connection usable again.
  ASSERT_TRUE(p.dialed->SetReadDeadline(netio::kNoDeadline));
  ASSERT_TRUE(p.accepted->Write("ok"));
  auto n = p.dialed->Read(b, sizeof b);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "ok");

  // A write deadline stops a writer that the peer does not drain.
  ASSERT_TRUE(p.dialed->SetWriteDeadline(steady_clock::now() + milliseconds(100)));
  auto big = Pattern(32 << 20, 5);
  auto w = p.dialed->Write(big.data(), big.size());
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), netio::ErrTimeout));
}

TEST(OverlayPair, ADialEndsWithItsContext) {
  Link link;
  auto l = link.b().Listen(base::AddrPort(link.b().Address(), 80));
  ASSERT_TRUE(l);
  link.Silence(true, true);  // the SYN goes nowhere

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  auto t0 = steady_clock::now();
  auto c = link.a().Dial(ctx, base::AddrPort(link.b().Address(), 80));
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().text();
  EXPECT_LT(steady_clock::now() - t0, milliseconds(2000));

  auto [tctx, tcancel] = base::WithTimeout(base::Context(), milliseconds(100));
  c = link.a().Dial(tctx, base::AddrPort(link.b().Address(), 80));
  tcancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrDeadlineExceeded)) << c.error().text();

  // The half-open attempts are gone from the stack.
  auto s = CollectNetstackStats(link.stack());
  ASSERT_TRUE(s);
  for (const auto& row : s->TCP) EXPECT_NE(row.State, "SYN-SENT") << row.Local;
}

TEST(OverlayPair, DialToAClosedPortIsRefused) {
  Link link;
  auto c = link.a().Dial(base::Context(), base::AddrPort(link.b().Address(), 81));
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrConnectionRefused)) << c.error().text();
  EXPECT_EQ(c.error().text(), "connect tcp 100.64.0.2:81: connection refused");
}

TEST(OverlayPair, CloseWithUnreadDataResetsAndCloseWithoutSendsEndOfStream) {
  Link link;
  Pair p = Connect(link, 1000);
  ASSERT_TRUE(p.dialed->Write("unread"));
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(p.accepted->Close());
  uint8_t b[16];
  auto r = p.dialed->Read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionReset)) << r.error().text();

  Pair q = Connect(link, 1001);
  ASSERT_TRUE(q.dialed->Write("read"));
  auto n = q.accepted->Read(b, sizeof b);
  ASSERT_TRUE(n);
  ASSERT_TRUE(q.accepted->Close());
  auto end = q.dialed->Read(b, sizeof b);
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, 0u);
}

// The shortened keepalive: dead after 0.3 + 3 x 0.1 = 0.6 s of silence.
constexpr KeepaliveParams kQuick{milliseconds(300), milliseconds(100), 3};

TEST(OverlayPair, KeepaliveEndsAConnectionWhosePeerWentSilent) {
  Link link;
  Pair p = Connect(link);
  ASSERT_TRUE(keepaliveIfOverlay(p.dialed, kQuick));
  // An idle connection with a live peer survives well past the death time.
  std::this_thread::sleep_for(milliseconds(1200));
  ASSERT_TRUE(p.accepted->Write("alive"));
  uint8_t b[16];
  ASSERT_TRUE(p.dialed->Read(b, sizeof b));

  link.Silence(true, true);
  auto t0 = steady_clock::now();
  auto r = p.dialed->Read(b, sizeof b);
  auto took = steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionTimedOut)) << r.error().text();
  EXPECT_GE(took, milliseconds(500));
  EXPECT_LT(took, milliseconds(3000));
}

TEST(OverlayPair, KeepaliveAlsoEndsAHalfClosedConnection) {
  Link link;
  Pair p = Connect(link);
  ASSERT_TRUE(keepaliveIfOverlay(p.dialed, kQuick));
  ASSERT_TRUE(p.dialed->CloseWrite());
  auto end = ReadToEnd(*p.accepted);  // FIN seen: the dialer waits in FIN-WAIT-2
  EXPECT_TRUE(end.empty());
  std::this_thread::sleep_for(milliseconds(1200));  // probes keep it while the peer answers
  ASSERT_TRUE(p.accepted->Write("still here"));
  uint8_t b[16];
  ASSERT_TRUE(p.dialed->Read(b, sizeof b));

  link.Silence(true, true);
  auto t0 = steady_clock::now();
  auto r = p.dialed->Read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionTimedOut)) << r.error().text();
  EXPECT_LT(steady_clock::now() - t0, milliseconds(3000));
}

TEST(OverlayPair, KeepaliveReachesTheConnectionUnderWrappersAndLeavesOthersAlone) {
  Link link;
  Pair p = Connect(link);
  auto wrapped = std::make_shared<netio::testing::Wrapper>(
      std::make_shared<netio::testing::Wrapper>(p.dialed));
  EXPECT_FALSE(IsOverlayTCP(*wrapped));
  EXPECT_EQ(AsOverlayTCP(wrapped), p.dialed.get());
  ASSERT_TRUE(keepaliveIfOverlay(wrapped, kQuick));

  // A connection of another kind gets no keepalive and no error.
  auto kernel_like = std::make_shared<netio::testing::FakeConn>();
  EXPECT_EQ(AsOverlayTCP(kernel_like), nullptr);
  EXPECT_TRUE(keepaliveIfOverlay(kernel_like));

  // The keepalive is on: silence ends the connection within the death time.
  link.Silence(true, true);
  uint8_t b[16];
  auto r = wrapped->Read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionTimedOut)) << r.error().text();

  // A connection whose endpoint is gone cannot take it.
  auto gone = keepaliveIfOverlay(wrapped, kQuick);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "overlay keepalive: no endpoint behind the connection");
}

TEST(OverlayPair, AKeepaliveListenerSwitchesKeepaliveOnForWhatItAccepts) {
  Link link;
  auto inner = link.b().Listen(base::AddrPort(link.b().Address(), 8081));
  ASSERT_TRUE(inner);
  KeepaliveListener l(*inner, kQuick);
  EXPECT_EQ(l.LocalAddr().text, "100.64.0.2:8081");
  auto c = link.a().Dial(base::Context(), base::AddrPort(link.b().Address(), 8081));
  ASSERT_TRUE(c);
  auto s = l.Accept();
  ASSERT_TRUE(s);
  link.Silence(true, true);
  uint8_t b[16];
  auto r = (*s)->Read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionTimedOut)) << r.error().text();
  ASSERT_TRUE(l.Close());
  EXPECT_TRUE(base::Is(l.Accept().error(), netio::ErrClosed));
}

TEST(OverlayPair, UserTimeoutEndsDataThePeerNeverAcknowledges) {
  Link link;
  Pair p = Connect(link);
  ASSERT_TRUE(p.dialed->SetUserTimeout(milliseconds(400)));
  link.Silence(true, true);
  auto t0 = steady_clock::now();
  ASSERT_TRUE(p.dialed->Write("lost"));
  uint8_t b[16];
  auto r = p.dialed->Read(b, sizeof b);
  auto took = steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionTimedOut)) << r.error().text();
  EXPECT_GE(took, milliseconds(350));
  EXPECT_LT(took, milliseconds(3000));
}

TEST(OverlayPair, TheResendBackoffStopsAtTheTunedBound) {
  Link link;
  ASSERT_TRUE(tuneOverlayTCP(link.stack(), 0));
  Pair p = Connect(link);
  // Exchanges first, so the timeout comes from measured round trips (it
  // falls toward 0.15 s here) rather than lwIP's initial 3 s. lwIP times a
  // segment by its tick count, and the count is 0 for the first tick.
  std::this_thread::sleep_for(milliseconds(100));
  for (int i = 0; i < 12; i++) {
    ASSERT_TRUE(p.dialed->Write("ping"));
    uint8_t b[8];
    ASSERT_TRUE(p.accepted->Read(b, sizeof b));
    ASSERT_TRUE(p.accepted->Write("pong"));
    ASSERT_TRUE(p.dialed->Read(b, sizeof b));
  }
  auto before = p.dialed->Info();
  ASSERT_TRUE(before);
  ASSERT_LT(before->RTO, milliseconds(1000));

  link.Silence(true, true);
  ASSERT_TRUE(p.dialed->Write("lost"));
  // Unbounded, the timeout doubles past 2 s after about 1.5 s (3.2 s by
  // the fifth send at about 3 s); bounded, it stays at 2 s.
  base::Duration max_rto{0};
  bool rto_recovery = false;
  auto until = steady_clock::now() + milliseconds(4500);
  while (steady_clock::now() < until) {
    auto info = p.dialed->Info();
    ASSERT_TRUE(info);
    max_rto = std::max(max_rto, info->RTO);
    rto_recovery = rto_recovery || CongestionStateName(info->CongestionState) == "RTORecovery";
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(max_rto, kOverlayMaxRTO);
  EXPECT_TRUE(rto_recovery);
  auto info = p.dialed->Info();
  ASSERT_TRUE(info);
  EXPECT_GE(info->Counters["retrans_segs"], 4u);
}

TEST(OverlayPair, TheBufferCapBoundsWhatAWriterCanQueue) {
  Link link;
  ASSERT_TRUE(tuneOverlayTCP(link.stack(), 64 * 1024));
  Pair p = Connect(link);
  // The far side does not read: a writer fills the peer's 64 KiB window and
  // its own 64 KiB send buffer, then blocks until its deadline.
  ASSERT_TRUE(p.dialed->SetWriteDeadline(steady_clock::now() + milliseconds(300)));
  size_t written = 0;
  std::vector<uint8_t> chunk(4096);
  for (;;) {
    auto n = p.dialed->Write(chunk.data(), chunk.size());
    if (!n) break;
    written += *n;
  }
  EXPECT_GE(written, size_t{100 * 1024});
  EXPECT_LE(written, size_t{140 * 1024});
  auto info = p.dialed->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(StateName(info->State), "ESTABLISHED");
}

TEST(OverlayPair, APortTakenByAListenerIsRefusedUntilItCloses) {
  Link link;
  auto first = link.b().Listen(base::AddrPort(link.b().Address(), 443));
  ASSERT_TRUE(first);
  auto second = link.b().Listen(base::AddrPort(link.b().Address(), 443));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "listen tcp 100.64.0.2:443: address already in use");
  auto elsewhere = link.b().Listen(base::AddrPort(link.a().Address(), 443));
  EXPECT_FALSE(elsewhere);  // not this interface's address
  ASSERT_TRUE((*first)->Close());
  EXPECT_TRUE(link.b().Listen(base::AddrPort(link.b().Address(), 443)));
  auto any = link.b().Listen(base::AddrPort(link.b().Address(), 0));
  ASSERT_TRUE(any);
  EXPECT_NE((*any)->LocalAddrPort().port(), 0);
}

TEST(OverlayPair, AConnectionToTheInterfacesOwnAddressIsLoopedBack) {
  Link link;
  auto l =
      link.a().Listen(base::AddrPort(base::IPAddr(), 9000));  // unspecified: the overlay address
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->LocalAddr().text, "100.64.0.1:9000");
  auto c = link.a().Dial(base::Context(), base::AddrPort(link.a().Address(), 9000));
  ASSERT_TRUE(c) << c.error().text();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*c)->Write("self"));
  ASSERT_TRUE((*c)->CloseWrite());
  auto got = ReadToEnd(**s);
  EXPECT_EQ(std::string(got.begin(), got.end()), "self");
}

TEST(OverlayPair, IPv6InterfacesCarryConnections) {
  auto a = base::IPAddr::Parse("fd7a:115c:a1e0::1");
  auto b = base::IPAddr::Parse("fd7a:115c:a1e0::2");
  ASSERT_TRUE(a && b);
  Link link(*a, *b);
  Pair p = Connect(link);
  auto data = Pattern(1 << 20, 6);
  ASSERT_TRUE(p.dialed->Write(data.data(), data.size()));
  ASSERT_TRUE(p.dialed->CloseWrite());
  EXPECT_TRUE(ReadToEnd(*p.accepted) == data);
  EXPECT_EQ(p.dialed->RemoteAddr().text, "[fd7a:115c:a1e0::2]:8080");
}

TEST(OverlayPair, ClosingTheInterfaceEndsItsConnectionsAndListeners) {
  Link link;
  Pair p = Connect(link);
  auto reader = std::async(std::launch::async, [&] {
    uint8_t b[16];
    return p.dialed->Read(b, sizeof b);
  });
  auto acceptor = std::async(std::launch::async, [&] { return p.listener->Accept(); });
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(link.a().Close());
  ASSERT_TRUE(link.b().Close());
  ASSERT_EQ(reader.wait_for(milliseconds(1000)), std::future_status::ready);
  ASSERT_EQ(acceptor.wait_for(milliseconds(1000)), std::future_status::ready);
  EXPECT_TRUE(base::Is(reader.get().error(), netio::ErrClosed));
  EXPECT_TRUE(base::Is(acceptor.get().error(), netio::ErrClosed));
  uint8_t buf[64];
  EXPECT_TRUE(base::Is(link.a().ReadPacket(buf, sizeof buf).error(), netio::ErrClosed));
  auto again = link.a().Dial(base::Context(), base::AddrPort(link.b().Address(), 8080));
  EXPECT_TRUE(base::Is(again.error(), netio::ErrClosed));
}

TEST(OverlayPair, TheReportListsBothEndsSortedWithTheirCounters) {
  Link link;
  Pair p = Connect(link, 7000);
  auto data = Pattern(256 * 1024, 7);
  ASSERT_TRUE(p.dialed->Write(data.data(), data.size()));
  ASSERT_TRUE(p.dialed->CloseWrite());
  ASSERT_EQ(ReadToEnd(*p.accepted).size(), data.size());

  // The acknowledgement of the dialer's FIN may still be on its way.
  base::Result<NetstackStats> s;
  for (int i = 0; i < 200; i++) {
    s = CollectNetstackStats(link.stack());
    ASSERT_TRUE(s);
    if (s->TCP.size() == 2 && s->TCP[1].State == "FIN-WAIT2") break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // The listener is left out; the two ends are sorted by remote address.
  ASSERT_EQ(s->TCP.size(), 2u);
  const TCPConnStats& server = s->TCP[0];  // remote 100.64.0.1:<port>
  const TCPConnStats& client = s->TCP[1];  // remote 100.64.0.2:7000
  EXPECT_EQ(client.Remote, "100.64.0.2:7000");
  EXPECT_EQ(server.Local, "100.64.0.2:7000");
  EXPECT_EQ(server.Remote, client.Local);
  EXPECT_EQ(client.State, "FIN-WAIT2");
  EXPECT_EQ(server.State, "CLOSE-WAIT");
  EXPECT_EQ(client.CongestionState, "Open");
  EXPECT_GE(client.Counters.at("bytes_sent"), data.size());
  EXPECT_EQ(server.Counters.at("bytes_received"), data.size());
  EXPECT_GT(client.SendCwnd, 0u);
  EXPECT_GT(client.RTOMillis, 0);
  EXPECT_GT(s->Counters.at("tcp.xmit"), 0u);
  EXPECT_GT(s->Counters.at("link.recv"), 0u);
  EXPECT_GT(s->Counters.at("mib2.tcpactiveopens"), 0u);
  for (const auto& [name, v] : s->Counters) EXPECT_NE(v, 0u) << name;

  // The connection's own view counts the same things; a window update
  // from the reader may still arrive in between, so a counter only grows.
  auto info = p.dialed->Info();
  ASSERT_TRUE(info);
  for (const auto& [name, v] : client.Counters) {
    ASSERT_TRUE(info->Counters.count(name)) << name;
    EXPECT_GE(info->Counters.at(name), v) << name;
  }
  EXPECT_EQ(info->Counters.at("bytes_sent"), client.Counters.at("bytes_sent"));
}

}  // namespace
}  // namespace netstack
