// Two devices in one process over loopback UDP, each on an in-memory
// packet interface: handshakes, packets both ways, peer removal, endpoint
// changes, expiry, rekeying with an injected clock, replay and tampering,
// cookies under load, a peer whose datagrams cannot leave holding the
// packet interface's reader back, and (with a third device) forged
// transport messages in one peer's name holding back no other peer.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "netio/conn.h"
#include "wireguard/device.h"
#include "wireguard/key.h"
#include "wireguard/messages.h"
#include "wireguard/tests/engine_parse.h"
#include "wireguard/tests/memory_tun.h"
#include "wireguard/tests/packets.h"
#include "wireguard/tests/recording_bind.h"
#include "wireguard/udp_bind.h"

namespace wireguard {
namespace {

using namespace std::chrono_literals;
using testing::IPv4;
using testing::MemoryTun;
using testing::RecordingBind;

constexpr IPv4 kAddrA = {10, 9, 0, 1};
constexpr IPv4 kAddrB = {10, 9, 0, 2};

// Where held calls wait: Hold and Release it, count who waits. Close ends
// every wait for good, unless the gate was told to hold through the close.
class Gate {
 public:
  void Hold(bool through_close = false) {
    std::lock_guard lk(mu_);
    held_ = true;
    through_close_ = through_close;
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Calls waiting at the gate.
  int Waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }

 protected:
  void Reopen() {
    std::lock_guard lk(mu_);
    closed_ = false;
  }
  void Shut() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits while held; false when the wait ended with the gate still held.
  bool Pass() {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.wait(lk, [&] { return !held_ || (closed_ && !through_close_); });
    --waiting_;
    return !held_;
  }

 private:
  std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  bool held_ = false;
  bool through_close_ = false;
  bool closed_ = false;
  int waiting_ = 0;
};

// A bind in front of another whose transport-message sends wait while the
// gate is held: a peer whose datagrams cannot leave. A held send fails when
// the bind closes (as one on a closed socket does), unless the gate is told
// to hold through the close.
class GateBind : public Bind, public Gate {
 public:
  explicit GateBind(std::shared_ptr<Bind> inner) : inner_(std::move(inner)) {}

  base::Result<BindOpened> Open(uint16_t port) override {
    Reopen();
    return inner_->Open(port);
  }
  base::Status Close() override {
    Shut();
    return inner_->Close();
  }
  base::Status SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  base::Status Send(std::span<const Bytes> datagrams, const Endpoint& to) override {
    if (!datagrams.empty() && !datagrams[0].empty() && datagrams[0][0] == kMessageTransport) {
      if (!Pass()) return std::unexpected(netio::ErrClosed);
    }
    return inner_->Send(datagrams, to);
  }
  base::Result<Endpoint> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 private:
  const std::shared_ptr<Bind> inner_;
};

// A packet interface in front of another whose writes (the device's
// deliveries) wait while the gate is held: a stack that takes no packets.
// Close frees a held write.
class GateTun : public Tun, public Gate {
 public:
  explicit GateTun(std::shared_ptr<Tun> inner) : inner_(std::move(inner)) {}

  base::Result<size_t> Read(MutableBytes buf) override { return inner_->Read(buf); }
  base::Status Write(Bytes packet) override {
    (void)Pass();
    return inner_->Write(packet);
  }
  int MTU() const override { return inner_->MTU(); }
  base::Status Close() override {
    Shut();
    return inner_->Close();
  }

 private:
  const std::shared_ptr<Tun> inner_;
};

struct Node {
  Key priv;
  Key pub;
  std::shared_ptr<MemoryTun> tun;
  bool tun_gated = false;  // set before Connect: tun_gate sits in front of tun
  std::shared_ptr<GateTun> tun_gate;
  std::shared_ptr<UdpBind> udp;
  std::shared_ptr<RecordingBind> bind;
  bool gated = false;  // set before Connect: gate sits in front of bind
  std::shared_ptr<GateBind> gate;
  std::shared_ptr<Device> dev;
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::string> lines;  // every log line, verbose ones too

  Endpoint Address() const { return Endpoint(base::IPAddr::V4(127, 0, 0, 1), dev->ListenPort()); }
};

class TwoDevices : public ::testing::Test {
 protected:
  void Make(Node& n, DeviceOptions opts) {
    n.priv = crypto::GeneratePrivateKey();
    n.pub = crypto::PublicKey(n.priv);
    n.tun = std::make_shared<MemoryTun>();
    n.udp = std::make_shared<UdpBind>(UdpBindOptions{.v4_address = "127.0.0.1", .ipv6 = false});
    n.bind = std::make_shared<RecordingBind>(n.udp);
    Logger log;
    log.error = [&n](std::string_view m) {
      std::lock_guard lk(n.mu);
      n.errors.emplace_back(m);
      n.lines.emplace_back(m);
    };
    bool print = getenv("WG_TEST_VERBOSE") != nullptr;
    const char* who = &n == &a_ ? "A" : "B";
    log.verbose = [&n, print, who](std::string_view m) {
      if (print) fprintf(stderr, "%s: %.*s\n", who, int(m.size()), m.data());
      std::lock_guard lk(n.mu);
      n.lines.emplace_back(m);
    };
    std::shared_ptr<Bind> front = n.bind;
    if (n.gated) front = n.gate = std::make_shared<GateBind>(n.bind);
    std::shared_ptr<Tun> tun = n.tun;
    if (n.tun_gated) tun = n.tun_gate = std::make_shared<GateTun>(n.tun);
    n.dev = Device::Create(tun, front, log, opts);
    ASSERT_TRUE(n.dev->IpcSet(fmt::format("private_key={}\nlisten_port=0\n", HexKey(n.priv))));
    ASSERT_TRUE(n.dev->Up());
  }

  // A knows B's endpoint; B learns A's from the handshake.
  void Connect(DeviceOptions opts = {}) { Connect(opts, opts); }
  void Connect(DeviceOptions a_opts, DeviceOptions b_opts) {
    Make(a_, a_opts);
    Make(b_, b_opts);
    ASSERT_TRUE(a_.dev->IpcSet(fmt::format("public_key={}\nallowed_ip=10.9.0.2/32\nendpoint={}\n",
                                           HexKey(b_.pub), b_.Address().String())));
    ASSERT_TRUE(
        b_.dev->IpcSet(fmt::format("public_key={}\nallowed_ip=10.9.0.1/32\n", HexKey(a_.pub))));
  }

  void TearDown() override {
    for (Node* n : {&a_, &b_}) {
      if (n->dev) n->dev->Close();
    }
  }

  // Sends one UDP packet from one node's interface; true when it comes out
  // of the other's unchanged.
  bool Carries(Node& from, Node& to, IPv4 src, IPv4 dst, const std::string& text,
               std::chrono::milliseconds wait = 5s) {
    auto pkt = testing::UdpPacket(src, dst, 4000, 5000, text);
    from.tun->Inject(pkt);
    auto got = to.tun->Receive(wait);
    return got && *got == pkt;
  }
  bool AtoB(const std::string& text) { return Carries(a_, b_, kAddrA, kAddrB, text); }
  bool BtoA(const std::string& text) { return Carries(b_, a_, kAddrB, kAddrA, text); }

  // The value of key in the peer block of the given peer in n's get text.
  static std::string PeerValue(Node& n, const Key& peer, std::string_view key) {
    std::string text = *n.dev->IpcGet();
    std::string want_block = "public_key=" + HexKey(peer);
    bool in = false;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.starts_with("public_key=")) in = line == want_block;
      if (in && line.starts_with(std::string(key) + "=")) return line.substr(key.size() + 1);
    }
    return "";
  }

  // Waits (in real time, a few seconds at most) for cond.
  template <class F>
  static bool WaitFor(F cond) {
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  // Waits (in real time, a few seconds at most) for a log line of n that
  // holds text.
  static bool WaitForLine(Node& n, std::string_view text) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(n.mu);
        for (const auto& l : n.lines) {
          if (l.find(text) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // For tests that drive time themselves; it must outlive the devices.
  base::ManualClock manual_clock_;
  Node a_, b_;
};

TEST_F(TwoDevices, HandshakeCarriesPacketsBothWays) {
  Connect();
  ASSERT_TRUE(AtoB("ping"));
  ASSERT_TRUE(BtoA("pong"));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(AtoB(fmt::format("burst {}", i)));

  EXPECT_NE(PeerValue(a_, b_.pub, "last_handshake_time_sec"), "0");
  EXPECT_NE(PeerValue(b_, a_.pub, "last_handshake_time_sec"), "0");
  EXPECT_EQ(PeerValue(b_, a_.pub, "endpoint"), a_.Address().String());  // learnt, not configured
  EXPECT_NE(PeerValue(a_, b_.pub, "tx_bytes"), "0");
  EXPECT_NE(PeerValue(a_, b_.pub, "rx_bytes"), "0");
  EXPECT_TRUE(a_.errors.empty());
  EXPECT_TRUE(b_.errors.empty());
}

TEST_F(TwoDevices, GetTextAfterAHandshakeReadsAsTheEngineExpects) {
  Connect();
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(AtoB("ping"));
  std::string text = *a_.dev->IpcGet();
  EXPECT_EQ(testing::ListenPortOf(text), a_.dev->ListenPort());
  auto table = testing::ParsePeerRuntime(text);
  ASSERT_TRUE(table);
  auto& b = (*table)[HexKey(b_.pub)];
  EXPECT_EQ(b.endpoint, b_.Address().String());
  EXPECT_GE(b.last_handshake, before - 1s);
  EXPECT_LE(b.last_handshake, std::chrono::system_clock::now());
}

TEST_F(TwoDevices, NoKeyMaterialReachesALogLine) {
  Connect();
  Key psk = crypto::GeneratePrivateKey();
  for (Node* n : {&a_, &b_}) {
    const Key& other = n == &a_ ? b_.pub : a_.pub;
    ASSERT_TRUE(n->dev->IpcSet(
        fmt::format("public_key={}\npreshared_key={}\n", HexKey(other), HexKey(psk))));
  }
  ASSERT_TRUE(AtoB("secretive"));
  ASSERT_TRUE(BtoA("indeed"));
  // Past the responder's flood window (20 ms between one peer's initiations).
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(a_.dev->ExpireCurrentKeypairs(b_.pub));
  ASSERT_TRUE(AtoB("rekeyed"));
  auto bad = a_.dev->IpcSet("private_key=" + HexKey(a_.priv).substr(0, 63) + "z\n");
  ASSERT_FALSE(bad);
  for (Node* n : {&a_, &b_}) {
    std::vector<std::string> lines;
    {
      std::lock_guard lk(n->mu);
      lines = n->lines;
    }
    lines.push_back(bad.error().text());
    EXPECT_FALSE(lines.empty());
    for (const Key* secret : {&a_.priv, &b_.priv, &psk}) {
      std::string hex = HexKey(*secret), b64 = Base64Key(*secret);
      for (const auto& line : lines) {
        EXPECT_EQ(line.find(hex.substr(0, 16)), std::string::npos) << line;
        EXPECT_EQ(line.find(b64.substr(0, 12)), std::string::npos) << line;
      }
    }
  }
}

TEST_F(TwoDevices, PacketsFromOutsideTheAllowedIPsAreDropped) {
  Connect();
  ASSERT_TRUE(AtoB("first"));
  // B sends as 10.9.0.3, which A does not allow for B.
  b_.tun->Inject(testing::UdpPacket({10, 9, 0, 3}, kAddrA, 1, 2, "spoofed"));
  EXPECT_FALSE(a_.tun->Receive(300ms));
  // A destination no peer owns goes nowhere.
  a_.tun->Inject(testing::UdpPacket(kAddrA, {10, 9, 0, 99}, 1, 2, "lost"));
  EXPECT_FALSE(b_.tun->Receive(300ms));
}

TEST_F(TwoDevices, PeerRemovedAndAddedAgainHandshakesAfresh) {
  Connect();
  ASSERT_TRUE(AtoB("before"));
  ASSERT_TRUE(b_.dev->IpcSet(fmt::format("public_key={}\nremove=true\n", HexKey(a_.pub))));
  EXPECT_EQ(b_.dev->PeerCount(), 0u);
  a_.tun->Inject(testing::UdpPacket(kAddrA, kAddrB, 1, 2, "while removed"));
  EXPECT_FALSE(b_.tun->Receive(300ms));

  // Back, this time with an endpoint: B's first packet starts a handshake.
  ASSERT_TRUE(b_.dev->IpcSet(fmt::format("public_key={}\nallowed_ip=10.9.0.1/32\nendpoint={}\n",
                                         HexKey(a_.pub), a_.Address().String())));
  EXPECT_EQ(PeerValue(b_, a_.pub, "last_handshake_time_sec"), "0");
  ASSERT_TRUE(BtoA("after"));
  ASSERT_TRUE(AtoB("and back"));
}

TEST_F(TwoDevices, EndpointFollowsAPortMoveAndAConfiguredUpdate) {
  Connect();
  ASSERT_TRUE(AtoB("hello"));

  // B moves its port; its next packet tells A where it is now.
  uint16_t old_port = b_.dev->ListenPort();
  ASSERT_TRUE(b_.dev->IpcSet("listen_port=0\n"));
  ASSERT_NE(b_.dev->ListenPort(), old_port);
  ASSERT_TRUE(BtoA("from the new port"));
  EXPECT_EQ(PeerValue(a_, b_.pub, "endpoint"), b_.Address().String());
  ASSERT_TRUE(AtoB("to the new port"));

  // Moved again, this time A is told: an endpoint update for a known peer.
  ASSERT_TRUE(b_.dev->IpcSet("listen_port=0\n"));
  ASSERT_TRUE(a_.dev->IpcSet(fmt::format("public_key={}\nupdate_only=true\nendpoint={}\n",
                                         HexKey(b_.pub), b_.Address().String())));
  ASSERT_TRUE(AtoB("told"));

  // update_only never adds a peer.
  Key stranger = crypto::PublicKey(crypto::GeneratePrivateKey());
  ASSERT_TRUE(a_.dev->IpcSet(
      fmt::format("public_key={}\nupdate_only=true\nendpoint=127.0.0.1:9\n", HexKey(stranger))));
  EXPECT_EQ(a_.dev->PeerCount(), 1u);
}

TEST_F(TwoDevices, BindUpdateKeepsTheSession) {
  Connect();
  ASSERT_TRUE(AtoB("one"));
  std::string hs = PeerValue(a_, b_.pub, "last_handshake_time_nsec");
  uint16_t port = b_.dev->ListenPort();
  ASSERT_TRUE(b_.dev->BindUpdate());
  EXPECT_EQ(b_.dev->ListenPort(), port);
  ASSERT_TRUE(AtoB("two"));
  ASSERT_TRUE(BtoA("three"));
  EXPECT_EQ(PeerValue(a_, b_.pub, "last_handshake_time_nsec"), hs);
}

class TwoDevicesOnOneClock : public TwoDevices {
 protected:
  void SetUp() override {
    DeviceOptions opts;
    opts.clock = &clock_;
    Connect(opts);
  }

  // Moves the clock, then gives the packets the timers sent on the way a
  // moment of real time to arrive: the clock jumps, the network does not.
  void Advance(base::Duration d) {
    clock_.Advance(d);
    std::this_thread::sleep_for(50ms);
  }

  base::ManualClock clock_;
};

TEST_F(TwoDevicesOnOneClock, ExpiredKeysHandshakeAgainAtOnce) {
  ASSERT_TRUE(AtoB("first"));
  size_t initiations = a_.bind->Sent(kMessageInitiation).size();
  Advance(1s);  // within the retry wait of the first handshake

  ASSERT_TRUE(a_.dev->ExpireCurrentKeypairs(b_.pub));
  ASSERT_TRUE(AtoB("second"));  // no clock movement needed
  EXPECT_EQ(a_.bind->Sent(kMessageInitiation).size(), initiations + 1);
  EXPECT_FALSE(a_.dev->ExpireCurrentKeypairs(crypto::PublicKey(crypto::GeneratePrivateKey())));
}

// A handshake asked for over a live session goes out at once, or when the
// rate limit of the last initiation ends, and leaves a new session behind
// without the old one ever stopping to carry packets.
TEST_F(TwoDevicesOnOneClock, AskedForHandshakesGoOutOverALiveSessionWithinTheRateLimit) {
  ASSERT_TRUE(AtoB("first"));
  auto initiations = [&] { return a_.bind->Sent(kMessageInitiation).size(); };
  const size_t first = initiations();
  const std::string handshake = PeerValue(a_, b_.pub, "last_handshake_time_sec");
  Advance(6s);  // past the rate limit of the first initiation

  ASSERT_TRUE(a_.dev->InitiateHandshake(b_.pub));
  ASSERT_TRUE(WaitFor([&] { return initiations() == first + 1; }));
  ASSERT_TRUE(WaitFor([&] {
    return PeerValue(a_, b_.pub, "last_handshake_time_sec") != handshake;
  })) << "the asked-for handshake completes";
  ASSERT_TRUE(AtoB("on the new session"));

  // One second later the limit holds it back until 5 s after the last.
  Advance(1s);
  ASSERT_TRUE(a_.dev->InitiateHandshake(b_.pub));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(initiations(), first + 1);
  ASSERT_TRUE(AtoB("still on the live session"));
  Advance(3s);
  EXPECT_EQ(initiations(), first + 1);
  Advance(1s);
  EXPECT_TRUE(WaitFor([&] { return initiations() == first + 2; }));
  EXPECT_FALSE(a_.dev->InitiateHandshake(crypto::PublicKey(crypto::GeneratePrivateKey())));
}

TEST_F(TwoDevicesOnOneClock, InitiatorRekeysAfterTheSessionAgeLimit) {
  ASSERT_TRUE(AtoB("first"));
  ASSERT_TRUE(BtoA("reply"));
  size_t initiations = a_.bind->Sent(kMessageInitiation).size();

  std::string rx = PeerValue(b_, a_.pub, "rx_bytes");
  Advance(11s);  // A's passive keep-alive goes out ...
  ASSERT_TRUE(WaitFor([&] { return PeerValue(b_, a_.pub, "rx_bytes") != rx; }));  // ... and arrives
  Advance(108s);
  ASSERT_TRUE(AtoB("still young"));
  EXPECT_EQ(a_.bind->Sent(kMessageInitiation).size(), initiations);

  Advance(2s);  // 121 s old: the next send starts a new handshake
  ASSERT_TRUE(AtoB("old now"));
  for (int i = 0; i < 200 && a_.bind->Sent(kMessageInitiation).size() == initiations; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(a_.bind->Sent(kMessageInitiation).size(), initiations + 1);
  ASSERT_TRUE(BtoA("with the new keys"));
  ASSERT_TRUE(AtoB("and again"));
}

TEST_F(TwoDevicesOnOneClock, KeysPastTheRejectLimitAreNotUsed) {
  ASSERT_TRUE(AtoB("first"));
  auto sent_before = a_.bind->Sent(kMessageTransport).size();
  std::string rx = PeerValue(a_, b_.pub, "rx_bytes");
  Advance(11s);  // B's passive keep-alive answers A's packet ...
  ASSERT_TRUE(WaitFor([&] { return PeerValue(a_, b_.pub, "rx_bytes") != rx; }));  // ... and arrives
  Advance(170s);
  // B's session is too old to send with: B must handshake first (as
  // initiator now), and its packet waits for that.
  size_t b_initiations = b_.bind->Sent(kMessageInitiation).size();
  ASSERT_TRUE(BtoA("after the limit"));
  EXPECT_EQ(b_.bind->Sent(kMessageInitiation).size(), b_initiations + 1);
  EXPECT_GE(a_.bind->Sent(kMessageTransport).size(), sent_before);
}

// Transport datagrams of n that carry no packet.
size_t Keepalives(Node& n) {
  size_t k = 0;
  for (auto& d : n.bind->Sent(kMessageTransport)) k += d.size() == kMinTransportSize;
  return k;
}

TEST_F(TwoDevicesOnOneClock, PassiveAndPersistentKeepalives) {
  ASSERT_TRUE(AtoB("data for B"));
  // B received data and has sent nothing since: one keep-alive after 10 s.
  size_t b_before = Keepalives(b_);
  Advance(9s);
  EXPECT_EQ(Keepalives(b_), b_before);
  Advance(2s);
  EXPECT_TRUE(WaitFor([&] { return Keepalives(b_) == b_before + 1; }));

  // A persistent keep-alive every 5 s, with nothing else to send.
  size_t a_before = Keepalives(a_);
  ASSERT_TRUE(a_.dev->IpcSet(
      fmt::format("public_key={}\npersistent_keepalive_interval=5\n", HexKey(b_.pub))));
  ASSERT_TRUE(WaitFor([&] { return Keepalives(a_) == a_before + 1; }));  // one at once
  for (int i = 0; i < 4; ++i) {
    Advance(5s);
    EXPECT_TRUE(WaitFor([&] { return Keepalives(a_) >= a_before + 2 + i; })) << i;
  }
}

TEST_F(TwoDevicesOnOneClock, UnansweredHandshakesGiveUpAfterTheAttemptTime) {
  // A peer whose endpoint answers nothing.
  Key silent = crypto::PublicKey(crypto::GeneratePrivateKey());
  ASSERT_TRUE(a_.dev->IpcSet(fmt::format(
      "public_key={}\nallowed_ip=10.9.0.7/32\nendpoint=127.0.0.1:9\n", HexKey(silent))));
  a_.tun->Inject(testing::UdpPacket(kAddrA, {10, 9, 0, 7}, 1, 2, "anyone?"));
  std::this_thread::sleep_for(50ms);
  auto initiations = [&] { return a_.bind->Sent(kMessageInitiation).size(); };
  size_t first = initiations();
  for (int i = 0; i < 25; ++i) Advance(5s + 400ms);  // past the 90 s attempt time
  size_t after = initiations();
  EXPECT_EQ(after - first, 19u) << "one every 5 s plus jitter, then no more";
  for (int i = 0; i < 5; ++i) Advance(5s + 400ms);
  EXPECT_EQ(initiations(), after);
}

TEST_F(TwoDevices, ReplayedAndTamperedTransportMessagesAreDropped) {
  Connect();
  ASSERT_TRUE(AtoB("once only"));
  auto sent = a_.bind->Sent(kMessageTransport);
  ASSERT_FALSE(sent.empty());
  std::vector<uint8_t> data;
  for (auto& d : sent) {
    if (d.size() > kMinTransportSize) data = d;  // not a keep-alive
  }
  ASSERT_FALSE(data.empty());
  Endpoint to = b_.Address();

  // The same datagram again, from the same socket.
  Bytes replay(data);
  ASSERT_TRUE(a_.udp->Send(std::span<const Bytes>(&replay, 1), to));
  EXPECT_FALSE(b_.tun->Receive(300ms));

  // A fresh counter with a flipped ciphertext byte.
  std::vector<uint8_t> tampered = data;
  wire::Put64(tampered.data() + wire::transport::kCounter, 1000);
  tampered[wire::transport::kData + 3] ^= 0x40;
  Bytes t(tampered);
  ASSERT_TRUE(a_.udp->Send(std::span<const Bytes>(&t, 1), to));
  EXPECT_FALSE(b_.tun->Receive(300ms));

  ASSERT_TRUE(AtoB("the real next one"));
}

TEST_F(TwoDevices, UnderLoadTheResponderAsksForACookieFirst) {
  DeviceOptions opts;
  base::ManualClock& clock = manual_clock_;
  opts.clock = &clock;
  DeviceOptions loaded = opts;
  loaded.timings.under_load_queue_length = 0;  // B is always under load
  Connect(opts, loaded);

  a_.tun->Inject(testing::UdpPacket(kAddrA, kAddrB, 1, 2, "needs a cookie"));
  for (int i = 0; i < 400 && a_.bind->Sent(kMessageInitiation).empty(); ++i)
    std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 400 && b_.bind->Sent(kMessageCookieReply).empty(); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(b_.bind->Sent(kMessageCookieReply).size(), 1u);
  EXPECT_TRUE(b_.bind->Sent(kMessageResponse).empty());
  ASSERT_TRUE(WaitForLine(a_, "took the cookie"));

  // The retry carries MAC2 and is answered.
  clock.Advance(opts.timings.rekey_timeout + opts.timings.rekey_timeout_jitter);
  auto got = b_.tun->Receive(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::UdpPayload(*got), "needs a cookie");
  EXPECT_EQ(b_.bind->Sent(kMessageCookieReply).size(), 1u);
}

TEST_F(TwoDevices, DownStopsTrafficAndUpRestartsIt) {
  Connect();
  ASSERT_TRUE(AtoB("up"));
  ASSERT_TRUE(b_.dev->Down());
  EXPECT_FALSE(b_.dev->IsUp());
  a_.tun->Inject(testing::UdpPacket(kAddrA, kAddrB, 1, 2, "into the void"));
  EXPECT_FALSE(b_.tun->Receive(300ms));
  ASSERT_TRUE(b_.dev->Up());
  // B lost its sessions: A's next packets reach it after a new handshake,
  // which B starts itself when it has something to send.
  ASSERT_TRUE(b_.dev->IpcSet(fmt::format("public_key={}\nupdate_only=true\nendpoint={}\n",
                                         HexKey(a_.pub), a_.Address().String())));
  ASSERT_TRUE(BtoA("back"));
}

// A's reader held back by a peer whose sends wait at the gate: more packets
// than the peer's outbound queue holds, so the reader must wait for room.
// The worker stuck in the send may hold a whole queue's worth it took off
// the head just before (on a busy machine, the other worker sealed them
// while it was descheduled), so twice the queue and more.
class HeldBackPeer : public TwoDevices {
 protected:
  static constexpr size_t kPackets = 2 * kPeerQueueLimit + 500;

  void SetUp() override {
    a_.gated = true;
    DeviceOptions opts;
    opts.crypto_workers = 2;  // one stuck in the send, one sealing the rest
    Connect(opts);
    ASSERT_TRUE(AtoB("the session"));
  }

  // A failed test may leave a send stuck at the gate: free it, or Close
  // would wait for it forever.
  void TearDown() override {
    if (a_.gate) a_.gate->Release();
    TwoDevices::TearDown();
  }

  // Holds A's sends and hands A's interface kPackets packets; true once the
  // reader stops taking them with some still unread (it waits for room).
  bool FillUntilTheReaderWaits(bool hold_through_close) {
    a_.gate->Hold(hold_through_close);
    for (size_t i = 0; i < kPackets; ++i) {
      a_.tun->Inject(testing::UdpPacket(kAddrA, kAddrB, 4000, 5000, fmt::format("packet {}", i)));
    }
    size_t last = SIZE_MAX;
    int same = 0;
    for (int i = 0; i < 500; ++i) {
      size_t pending = a_.tun->Pending();
      same = pending > 0 && pending == last ? same + 1 : 0;
      if (same == 10) return a_.gate->Waiting() > 0 && pending <= kPackets - kPeerQueueLimit;
      last = pending;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The data datagrams A sent (keep-alives left out), in send order.
  std::vector<std::vector<uint8_t>> DataSent() {
    std::vector<std::vector<uint8_t>> out;
    for (auto& d : a_.bind->Sent(kMessageTransport)) {
      if (d.size() > kMinTransportSize) out.push_back(std::move(d));
    }
    return out;
  }

  // Threads of this process whose name starts with "wg-": the devices'.
  static int DeviceThreads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name.starts_with("wg-")) ++n;
    }
    return n;
  }
};

TEST_F(HeldBackPeer, EveryPacketLeavesInOrderOnceTheSendsResume) {
  size_t before = DataSent().size();
  ASSERT_TRUE(FillUntilTheReaderWaits(false));
  a_.gate->Release();
  ASSERT_TRUE(WaitFor([&] { return DataSent().size() >= before + kPackets; }))
      << DataSent().size() - before << " of " << kPackets;
  auto sent = DataSent();
  EXPECT_EQ(sent.size(), before + kPackets);
  for (size_t i = 1; i < sent.size(); ++i) {
    ASSERT_GT(wire::Get64(sent[i].data() + wire::transport::kCounter),
              wire::Get64(sent[i - 1].data() + wire::transport::kCounter))
        << "datagram " << i;
  }
  EXPECT_EQ(a_.tun->Pending(), 0u);
  std::lock_guard lk(a_.mu);
  EXPECT_TRUE(a_.errors.empty());
}

TEST_F(HeldBackPeer, GoingDownEndsTheWaitWhileTheSendIsStillStuck) {
  ASSERT_TRUE(FillUntilTheReaderWaits(true));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(a_.dev->Down());
  // The peer stopped: the reader gives up the packet it held and reads on
  // (packets for a stopped peer go nowhere), though no room was made.
  while (a_.tun->Pending() > 0 && std::chrono::steady_clock::now() - start < 1s) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(a_.tun->Pending(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_GT(a_.gate->Waiting(), 0);
  a_.gate->Release();
  a_.dev->Close();
}

TEST_F(HeldBackPeer, CloseWhileTheReaderWaitsReturnsPromptly) {
  ASSERT_TRUE(FillUntilTheReaderWaits(false));
  auto start = std::chrono::steady_clock::now();
  a_.dev->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(a_.dev->IsClosed());
  b_.dev->Close();
  EXPECT_EQ(DeviceThreads(), 0);
}

// B's deliveries to its interface held: more datagrams arrive than B's
// inbound in-order queue holds, so B's receive thread must wait for room
// (the rest wait in B's socket) rather than drop them.
class HeldBackDelivery : public TwoDevices {
 protected:
  static constexpr size_t kPackets = kPeerQueueLimit + 64;

  void SetUp() override {
    b_.tun_gated = true;
    Connect();
    ASSERT_TRUE(AtoB("the session"));
  }
  void TearDown() override {
    if (b_.tun_gate) b_.tun_gate->Release();
    TwoDevices::TearDown();
  }

  size_t DataSentByA() {
    size_t n = 0;
    for (const auto& d : a_.bind->Sent(kMessageTransport)) n += d.size() > kMinTransportSize;
    return n;
  }
};

TEST_F(HeldBackDelivery, EveryDatagramArrivesInOrderOnceDeliveriesResume) {
  const size_t before = DataSentByA();
  b_.tun_gate->Hold();
  for (size_t i = 0; i < kPackets; ++i) {
    a_.tun->Inject(testing::UdpPacket(kAddrA, kAddrB, 4000, 5000, fmt::format("packet {}", i)));
  }
  ASSERT_TRUE(WaitFor([&] { return DataSentByA() >= before + kPackets; }));
  ASSERT_TRUE(WaitFor([&] { return b_.tun_gate->Waiting() == 1; }));
  // Time for B's receive thread to reach every datagram A sent.
  std::this_thread::sleep_for(200ms);
  b_.tun_gate->Release();
  for (size_t i = 0; i < kPackets; ++i) {
    auto got = b_.tun->Receive(5s);
    ASSERT_TRUE(got) << "packet " << i << " of " << kPackets << " never came";
    ASSERT_EQ(testing::UdpPayload(*got), fmt::format("packet {}", i));
  }
}

TEST_F(HeldBackDelivery, CloseWhileTheReceiveThreadWaitsReturnsPromptly) {
  b_.tun_gate->Hold();
  for (size_t i = 0; i < kPackets; ++i) {
    a_.tun->Inject(testing::UdpPacket(kAddrA, kAddrB, 4000, 5000, fmt::format("packet {}", i)));
  }
  ASSERT_TRUE(WaitFor([&] { return DataSentByA() >= kPackets; }));
  std::this_thread::sleep_for(200ms);
  // Going down closes the bind first, while the deliveries are still held.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(b_.dev->Down());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  b_.tun_gate->Release();
  b_.dev->Close();
}

// B serves two peers on one receive thread. Anyone who has seen the
// receiver index B gave A (clear text in every datagram to B) can send B
// forged transport messages in A's name; C's traffic to B must go on
// meanwhile. B has one crypto worker, who could not open all of a flood,
// and its interface can be held like HeldBackDelivery's.
class FloodedPeer : public TwoDevices {
 protected:
  static constexpr IPv4 kAddrC = {10, 9, 0, 3};
  static constexpr size_t kWindow = 512;  // packets C has in flight
  static constexpr size_t kWindows = 30;  // per transfer
  static constexpr size_t kForgedSize = 1400;

  void SetUp() override {
    b_.tun_gated = true;
    DeviceOptions one_worker;
    one_worker.crypto_workers = 1;
    Connect({}, one_worker);
    Make(c_, {});
    ASSERT_TRUE(c_.dev->IpcSet(fmt::format("public_key={}\nallowed_ip=10.9.0.2/32\nendpoint={}\n",
                                           HexKey(b_.pub), b_.Address().String())));
    ASSERT_TRUE(
        b_.dev->IpcSet(fmt::format("public_key={}\nallowed_ip=10.9.0.3/32\n", HexKey(c_.pub))));
    ASSERT_TRUE(AtoB("A's session"));
    ASSERT_TRUE(Carries(c_, b_, kAddrC, kAddrB, "C's session"));
    auto sent = a_.bind->Sent(kMessageTransport);
    ASSERT_FALSE(sent.empty());
    index_for_a_ = wire::Get32(sent.back().data() + wire::transport::kReceiver);
    attacker_ = std::make_shared<UdpBind>(UdpBindOptions{.v4_address = "127.0.0.1", .ipv6 = false});
    ASSERT_TRUE(attacker_->Open(0));
    to_b_ = b_.Address();
    for (auto& d : forged_) {
      d.assign(kForgedSize, 0x5a);
      wire::PutType(d.data(), kMessageTransport);
      wire::Put32(d.data() + wire::transport::kReceiver, index_for_a_);
      forged_batch_.emplace_back(d);
    }
  }
  void TearDown() override {
    flood_.request_stop();
    if (flood_.joinable()) flood_.join();
    if (b_.tun_gate) b_.tun_gate->Release();
    if (c_.dev) c_.dev->Close();
    TwoDevices::TearDown();
  }

  // Sends n forged transport messages in A's name from the attacker's
  // socket, in batches of 32 (n a multiple of 32); true when all went out.
  bool SendForged(size_t n) {
    for (size_t sent = 0; sent < n; sent += forged_batch_.size()) {
      for (auto& d : forged_) wire::Put64(d.data() + wire::transport::kCounter, forged_counter_++);
      if (!attacker_->Send(forged_batch_, to_b_)) return false;
    }
    return true;
  }

  // Blasts forged messages until the test ends.
  void StartFlood() {
    flood_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (SendForged(32)) forged_sent_.fetch_add(32);
      }
    });
    // Under way before C starts.
    ASSERT_TRUE(WaitFor([&] { return forged_sent_.load() > 10 * kPeerQueueLimit; }));
  }

  // C sends kWindows windows of kWindow 1200-byte packets to B, each once
  // the last has arrived or none came for 100 ms (a datagram lost at B's
  // socket); packets B received per second.
  double Transfer() {
    const std::string payload(1200 - 28, 'c');
    size_t sent = 0, got = 0;
    auto start = std::chrono::steady_clock::now();
    for (size_t w = 0; w < kWindows; ++w) {
      for (size_t i = 0; i < kWindow; ++i) {
        c_.tun->Inject(testing::UdpPacket(kAddrC, kAddrB, 4000, 5000, payload));
      }
      sent += kWindow;
      while (got < sent && b_.tun->Receive(100ms)) ++got;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    lost_ = sent - got;
    return static_cast<double>(got) / took.count();
  }

  // B's socket as /proc/net/udp shows it: the bytes waiting in its receive
  // queue, and the datagrams dropped for want of room.
  struct SocketState {
    size_t queued = 0;
    size_t drops = 0;
  };
  SocketState BSocket() {
    std::ifstream f("/proc/net/udp");
    std::string line;
    std::string port = fmt::format(":{:04X}", b_.dev->ListenPort());
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, field;
      in >> sl >> local >> remote >> st >> queues;
      if (!local.ends_with(port)) continue;
      SocketState out;
      out.queued = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      for (int i = 0; i < 7; ++i) in >> field;
      in >> out.drops;
      return out;
    }
    return {};
  }

  Node c_;
  uint32_t index_for_a_ = 0;
  std::shared_ptr<UdpBind> attacker_;
  Endpoint to_b_;
  // The forged datagrams, used by one thread at a time.
  std::array<std::vector<uint8_t>, 32> forged_;
  std::vector<Bytes> forged_batch_;
  uint64_t forged_counter_ = 1 << 20;
  std::jthread flood_;
  std::atomic<size_t> forged_sent_{0};
  size_t lost_ = 0;  // by the last transfer
};

TEST_F(FloodedPeer, ForgedDatagramsNeverHoldTheReceiveThread) {
  // B's only worker stuck delivering A's packet: nothing is opened.
  b_.tun_gate->Hold();
  a_.tun->Inject(testing::UdpPacket(kAddrA, kAddrB, 4000, 5000, "stuck"));
  ASSERT_TRUE(WaitFor([&] { return b_.tun_gate->Waiting() == 1; }));
  // More forged datagrams than A's inbound queue holds, then C's packet:
  // B's receive thread reads them all, though A's queue is full.
  ASSERT_TRUE(SendForged(kPeerQueueLimit + 256));
  auto pkt = testing::UdpPacket(kAddrC, kAddrB, 4000, 5000, "past the forgeries");
  c_.tun->Inject(pkt);
  EXPECT_TRUE(WaitFor([&] { return BSocket().queued == 0; }))
      << BSocket().queued << " bytes still wait in B's socket";
  b_.tun_gate->Release();
  auto first = b_.tun->Receive(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(testing::UdpPayload(*first), "stuck");
  auto second = b_.tun->Receive(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, pkt);
}

TEST_F(FloodedPeer, ForgedFloodForOnePeerLeavesAnothersTrafficItsPace) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer slows the receive path many times over while the flood
  // goes out at full speed: a pace compared under it says nothing of ours.
  GTEST_SKIP() << "a pace test; ThreadSanitizer's slowdown falls on one side only";
#endif
  double alone = Transfer();
  ASSERT_EQ(lost_, 0u) << "C lost packets with no flood";
  StartFlood();
  // A busy machine may stall B's receive thread long enough for the flood
  // to fill its socket once: the best of three transfers counts.
  std::string report;
  double best = 0;
  for (int attempt = 0; attempt < 3 && best < alone / 2; ++attempt) {
    size_t forged = forged_sent_.load(), drops = BSocket().drops;
    auto start = std::chrono::steady_clock::now();
    double flooded = Transfer();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    report += fmt::format(
        "\nC alone: {:.0f} packets/s; through {:.0f} forged datagrams/s for A "
        "({} lost at B's socket): {:.0f} packets/s, {} lost",
        alone, static_cast<double>(forged_sent_.load() - forged) / took.count(),
        BSocket().drops - drops, flooded, lost_);
    best = std::max(best, flooded);
  }
  std::cerr << report.substr(1) << "\n";
  EXPECT_GE(best, alone / 2) << "C's pace fell by more than half under the flood";
}

}  // namespace
}  // namespace wireguard
