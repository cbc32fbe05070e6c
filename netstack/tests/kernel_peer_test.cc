// Overlay connections against the kernel's TCP through a TUN device in a
// network namespace: both directions of connecting, echo, bulk, half-close,
// a cancelled dial, a refused one, keepalive on a silent peer, a connection
// cut while two threads use it, and the UDP poke.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "netio/conn.h"
#include "netio/kernel.h"
#include "netstack/conn.h"
#include "netstack/interface.h"
#include "netstack/keepalive.h"
#include "netstack/listener.h"
#include "netstack/stack.h"
#include "netstack/tests/stream_data.h"
#include "netstack/tests/tun_peer.h"
#include "netstack/tuning.h"
#include "netstack/udp.h"

namespace netstack {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const base::IPAddr kKernel = base::IPAddr::V4(100, 64, 0, 1);
const base::IPAddr kOverlay = base::IPAddr::V4(100, 64, 0, 2);

using testing::Pattern;
using testing::ReadToEnd;

// Copies what c sends back to it until the end of its input, then
// half-closes.
void Echo(std::shared_ptr<netio::Conn> c) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = c->Read(buf.data(), buf.size());
    // An error and the end of input both leave the loop and reach the half-close, so the peer's
    // reader sees an end instead of waiting on.
    if (!n || *n == 0) break;
    // A failed write returns without half-closing; the connection is then released with the last
    // shared pointer to it.
    if (!c->Write(buf.data(), *n)) return;
  }
  (void)netio::HalfClose(c);
}

// Each test gets a new interface and TUN peer on the same addresses, while the stack comes from
// Stack::Get. The port differs from test to test.
class KernelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that the TUN device and the kernel sockets are created inside the namespace.
    // Where one cannot be entered, the test is skipped, not failed.
    if (auto s = testing::EnterNetworkNamespace(); !s) GTEST_SKIP() << s.error().text();
    stack_ = Stack::Get();
    ASSERT_TRUE(tuneOverlayTCP(*stack_, 0));
    auto iface = Interface::Create(stack_, {kOverlay});
    ASSERT_TRUE(iface) << iface.error().text();
    iface_ = *iface;
    auto tun = testing::TunPeer::Start(iface_, kKernel, 24);
    ASSERT_TRUE(tun) << tun.error().text();
    tun_ = std::move(*tun);
  }
  // GoogleTest calls this even after a skipped or failed SetUp; tun_ is then null and reset() does
  // nothing. Otherwise the peer goes while iface_ is still held.
  void TearDown() override { tun_.reset(); }

  std::shared_ptr<netio::Listener> KernelListen(uint16_t port) {
    auto l = netio::Listen("tcp", base::AddrPort(kKernel, port).String());
    // EXPECT, because ASSERT needs a function returning void. A failure gives a null pointer,
    // which the callers check before use.
    EXPECT_TRUE(l) << l.error().text();
    return l ? *l : nullptr;
  }
  std::shared_ptr<OverlayConn> OverlayDial(uint16_t port) {
    auto c = iface_->Dial(base::Context(), base::AddrPort(kKernel, port));
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }

  // Members are destroyed in reverse order, so the TUN peer goes before the interface and the
  // interface before the stack.
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<Interface> iface_;
  std::unique_ptr<testing::TunPeer> tun_;
};

TEST_F(KernelPeer, OverlayDialsTheKernelAndGetsItsEcho) {
  auto l = KernelListen(7000);
  ASSERT_TRUE(l);
  std::thread server([&] {
    auto c = l->Accept();
    ASSERT_TRUE(c);
    // rfind with position 0 is a starts-with test; the port after the colon is picked at dial time
    // and cannot be known here.
    EXPECT_EQ((*c)->RemoteAddr().text.rfind("100.64.0.2:", 0), 0u);
    Echo(*c);
  });
  auto c = OverlayDial(7000);
  ASSERT_TRUE(c);
  const auto msg = Pattern(1 << 20, 1);
  // Writing needs its own thread: the echo comes back while the 1 MiB is still going out, and with
  // nobody reading, both directions could fill up and stall.
  std::thread writer([&] {
    ASSERT_TRUE(c->Write(msg.data(), msg.size()));
    ASSERT_TRUE(c->CloseWrite());
  });
  // Returns once the echo's half-close arrives, which itself follows the writer's CloseWrite;
  // without that call both sides would wait for each other.
  EXPECT_TRUE(ReadToEnd(*c) == msg);
  writer.join();
  server.join();
}

TEST_F(KernelPeer, TheKernelDialsAnOverlayListenerAndGetsItsEcho) {
  auto l = iface_->Listen(base::AddrPort(kOverlay, 7001));
  ASSERT_TRUE(l) << l.error().text();
  std::thread server([&] {
    auto c = (*l)->Accept();
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->RemoteAddr().text.rfind("100.64.0.1:", 0), 0u);
    Echo(*c);
  });
  auto c = netio::Dial(base::Context(), "tcp", "100.64.0.2:7001");
  ASSERT_TRUE(c) << c.error().text();
  const auto msg = Pattern(1 << 20, 2);
  std::thread writer([&] {
    ASSERT_TRUE((*c)->Write(msg.data(), msg.size()));
    // The kernel connection is held as a plain netio::Conn, so it is half-closed through the netio
    // helper, where the overlay side calls CloseWrite.
    ASSERT_TRUE(netio::HalfClose(*c));
  });
  EXPECT_TRUE(ReadToEnd(**c) == msg);
  writer.join();
  server.join();
}

TEST_F(KernelPeer, BulkDataCrossesIntactBothWays) {
  auto l = KernelListen(7002);
  ASSERT_TRUE(l);
  // 48 << 20 is 48 MiB each way. The different second arguments give each direction its own data,
  // so bytes delivered to the wrong side would show.
  const auto up = Pattern(48 << 20, 3), down = Pattern(48 << 20, 4);
  std::vector<uint8_t> got_up;
  std::thread server([&] {
    auto c = l->Accept();
    ASSERT_TRUE(c);
    std::thread w([&] {
      ASSERT_TRUE((*c)->Write(down.data(), down.size()));
      ASSERT_TRUE(netio::HalfClose(*c));
    });
    got_up = ReadToEnd(**c);
    w.join();
  });
  auto c = OverlayDial(7002);
  ASSERT_TRUE(c);
  std::thread w([&] {
    ASSERT_TRUE(c->Write(up.data(), up.size()));
    ASSERT_TRUE(c->CloseWrite());
  });
  auto got_down = ReadToEnd(*c);
  w.join();
  // got_up is filled on the server thread; it may be read here just because the join comes first.
  server.join();
  // Printing the size tells lost data from altered data when the comparison fails.
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(got_down == down) << got_down.size();
}

TEST_F(KernelPeer, HalfCloseWorksInBothDirections) {
  auto l = KernelListen(7003);
  ASSERT_TRUE(l);
  const auto answer = Pattern(2 << 20, 5);
  // The overlay side ends its request; the kernel sees the end of its input
  // and only then answers, and the answer still reaches the overlay side.
  std::thread server([&] {
    auto c = l->Accept();
    ASSERT_TRUE(c);
    // Cannot return before the overlay side's CloseWrite arrives, so the whole answer travels
    // after that side has ended its output.
    auto req = ReadToEnd(**c);
    EXPECT_EQ(std::string(req.begin(), req.end()), "request");
    ASSERT_TRUE((*c)->Write(answer.data(), answer.size()));
    // The request has been read to its end, so this close ends the stream in order; closing with
    // unread input would reset the connection and could cut the answer short.
    ASSERT_TRUE((*c)->Close());
  });
  auto c = OverlayDial(7003);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("request"));
  ASSERT_TRUE(c->CloseWrite());
  EXPECT_TRUE(ReadToEnd(*c) == answer);
  server.join();

  // The other way: the kernel ends its side, the overlay side answers.
  auto ol = iface_->Listen(base::AddrPort(kOverlay, 7004));
  ASSERT_TRUE(ol);
  std::thread overlay_server([&] {
    auto s = (*ol)->Accept();
    ASSERT_TRUE(s);
    auto req = ReadToEnd(**s);
    EXPECT_EQ(std::string(req.begin(), req.end()), "other way");
    ASSERT_TRUE((*s)->Write(answer.data(), answer.size()));
    ASSERT_TRUE((*s)->Close());
  });
  auto k = netio::Dial(base::Context(), "tcp", "100.64.0.2:7004");
  ASSERT_TRUE(k);
  ASSERT_TRUE((*k)->Write("other way"));
  ASSERT_TRUE(netio::HalfClose(*k));
  EXPECT_TRUE(ReadToEnd(**k) == answer);
  overlay_server.join();
}

TEST_F(KernelPeer, ADialEndsWithItsContextAndAClosedPortRefuses) {
  // Nothing listens on 7005, so the kernel answers the SYN with a reset, and the dial reports that
  // as a refusal.
  auto refused = iface_->Dial(base::Context(), base::AddrPort(kKernel, 7005));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrConnectionRefused)) << refused.error().text();

  auto l = KernelListen(7006);
  ASSERT_TRUE(l);
  tun_->Silence(true, false);  // the SYN never reaches the kernel
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(150));
    cancel();
  });
  auto t0 = steady_clock::now();
  auto c = iface_->Dial(ctx, base::AddrPort(kKernel, 7006));
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled)) << c.error().text();
  // Far above the 150 ms at which the context is cancelled, yet low enough to show that the dial
  // did not wait for its own connect time-out.
  EXPECT_LT(steady_clock::now() - t0, milliseconds(2000));

  // With the path back, the same dial goes through.
  tun_->Silence(false, false);
  // Nobody calls Accept: the kernel completes the handshake from the listener's backlog, which is
  // enough for the dial to succeed.
  EXPECT_TRUE(OverlayDial(7006));
}

TEST_F(KernelPeer, KeepaliveResetsAConnectionToASilentPeer) {
  auto l = KernelListen(7007);
  ASSERT_TRUE(l);
  auto c = OverlayDial(7007);
  ASSERT_TRUE(c);
  auto k = l->Accept();
  ASSERT_TRUE(k);
  // Shortened: dead 1 + 2 x 0.5 = 2 s after the peer was last heard.
  const KeepaliveParams quick{milliseconds(1000), milliseconds(500), 2};
  ASSERT_TRUE(keepaliveIfOverlay(c, quick));
  // The kernel answers the probes: the idle connection lives on.
  std::this_thread::sleep_for(milliseconds(2500));
  // The 2.5 s of idling exceeds the 2 s limit, so the connection can still carry this only if the
  // probes were answered.
  ASSERT_TRUE((*k)->Write("still here"));
  uint8_t b[32];
  // Also empties the receive buffer, so that the next Read has to block until the keepalive gives
  // up.
  ASSERT_TRUE(c->Read(b, sizeof b));

  tun_->Silence(true, true);
  auto t0 = steady_clock::now();
  auto r = c->Read(b, sizeof b);
  auto took = steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectionTimedOut)) << r.error().text();
  // Slightly under 2 s, since the peer was last heard a little before t0 and lwIP's timers run in
  // coarse ticks. The upper bound leaves room for a slow machine.
  EXPECT_GE(took, milliseconds(1800));
  EXPECT_LT(took, milliseconds(6000));
}

TEST_F(KernelPeer, CuttingAConnectionWhileTwoThreadsUseItWakesBoth) {
  auto l = KernelListen(7008);
  ASSERT_TRUE(l);
  auto c = OverlayDial(7008);
  ASSERT_TRUE(c);
  auto k = l->Accept();  // never read: the overlay writer blocks
  ASSERT_TRUE(k);
  // 64 MiB is meant to exceed what the send and receive buffers can hold together, so the write
  // cannot finish while the kernel side does not read.
  auto big = Pattern(64 << 20, 6);
  std::atomic<bool> started{false};
  // A future from std::async waits for its thread when destroyed. Declared after big and c, it
  // goes first, so the references captured here stay valid even if an ASSERT leaves early.
  auto writer = std::async(std::launch::async, [&] {
    started = true;
    return c->Write(big.data(), big.size());
  });
  auto reader = std::async(std::launch::async, [&] {
    uint8_t b[64];
    return c->Read(b, sizeof b);
  });
  while (!started) std::this_thread::yield();
  // started says that the thread is running, not that it is blocked; the pause gives it time to
  // fill the buffers.
  std::this_thread::sleep_for(milliseconds(300));
  // Confirms that the writer is still blocked. Had the write already returned, the close below
  // would have no writer to wake.
  ASSERT_EQ(writer.wait_for(milliseconds(0)), std::future_status::timeout);
  std::thread cutter([&] { ASSERT_TRUE(c->Close()); });
  cutter.join();
  ASSERT_EQ(writer.wait_for(milliseconds(2000)), std::future_status::ready);
  ASSERT_EQ(reader.wait_for(milliseconds(2000)), std::future_status::ready);
  auto w = writer.get();
  auto r = reader.get();
  ASSERT_FALSE(w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(w.error(), netio::ErrClosed)) << w.error().text();
  EXPECT_TRUE(base::Is(r.error(), netio::ErrClosed)) << r.error().text();
  // The kernel's side ends too: what was queued arrives, then the end.
  ASSERT_TRUE((*k)->SetReadDeadline(steady_clock::now() + std::chrono::seconds(10)));
  std::vector<uint8_t> sink(1 << 20);
  // Starts at 1 just to enter the loop, which ends on 0 (end of stream) or on an error. The
  // deadline set above turns a hang into such an error.
  base::Result<size_t> n = size_t{1};
  while (n && *n > 0) n = (*k)->Read(sink.data(), sink.size());
  // Success here means the loop ended on 0: the kernel saw an orderly end, neither a reset nor the
  // deadline.
  EXPECT_TRUE(n) << n.error().text();
}

TEST_F(KernelPeer, APokeIsOneZeroByteDatagramFromTheOverlayAddress) {
  auto u = netio::ListenUDP("udp4", "100.64.0.1:9");
  ASSERT_TRUE(u) << u.error().text();
  // A datagram can be lost without notice, so the deadline makes the test fail instead of hang.
  ASSERT_TRUE((*u)->SetReadDeadline(steady_clock::now() + milliseconds(2000)));
  auto poke = iface_->DialUDP(base::AddrPort(kKernel, 9));
  ASSERT_TRUE(poke) << poke.error().text();
  // The payload is one byte with the value 0, not an empty datagram; the length and the value are
  // both checked below.
  const uint8_t zero = 0;
  ASSERT_TRUE((*poke)->Write(&zero, 1));
  ASSERT_TRUE((*poke)->Close());
  // Larger than the expected payload, so a datagram with extra bytes would show in the length.
  uint8_t buf[16];
  auto got = (*u)->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->first, 1u);
  EXPECT_EQ(buf[0], 0);
  // Compares the address alone, as the sending port is not fixed by the test.
  EXPECT_EQ(got->second.ip(), kOverlay);
}

}  // namespace
}  // namespace netstack
