// WireGuard device benchmarks, each against a reference measured in the
// same run:
//   DataPath    1400-byte packets sealed and opened on one core through a
//               keypair's kept cipher contexts, against libsodium's one-shot
//               ChaCha20-Poly1305 on the same packets;
//   Handshake   complete handshakes on one core, against the eight X25519
//               operations a handshake needs (its floor);
//   Throughput  UDP goodput through two of our devices, against two
//               wireguard-go devices, each pair in network namespaces joined
//               by a veth pair, with kernel TUN devices and UDP sockets at
//               both ends (needs root and wireguard-go).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include "wireguard/device.h"
#include "wireguard/key.h"
#include "wireguard/keypair.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/tests/linux_tun.h"
#include "wireguard/tests/netns.h"
#include "wireguard/udp_bind.h"

namespace wireguard {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- data path ---

double OursPacketsPerSecond(size_t size, int packets) {
  // Packets are sealed and opened in one buffer on the calling thread, so the rate covers both
  // halves of a packet's life plus the plaintext copy and the header writes.
  SessionKeys keys;
  crypto::RandomBytes(keys.send);
  // One key serves both directions, so this single Keypair can open what it has just sealed.
  keys.receive = keys.send;
  Keypair kp(keys, base::SteadyTime{}, 1);
  // Rounds up to a multiple of 16, WireGuard's padding: 1400 becomes 1415 / 16 * 16 = 1408. The
  // buffer holds the header, those 1408 bytes and the tag.
  size_t padded = (size + 15) / 16 * 16;
  std::vector<uint8_t> buf(kTransportHeaderSize + padded + kAeadTagSize);
  std::vector<uint8_t> plain(size, 0x33);
  auto start = Clock::now();
  for (int i = 0; i < packets; ++i) {
    // The counter serves as the nonce, so it must differ for each packet sealed under this key.
    uint64_t counter = static_cast<uint64_t>(i);
    uint8_t* p = buf.data();
    std::memcpy(p + kTransportHeaderSize, plain.data(), size);
    std::memset(p + kTransportHeaderSize + size, 0, padded - size);
    wire::PutType(p, kMessageTransport);
    wire::Put32(p + wire::transport::kReceiver, 7);
    wire::Put64(p + wire::transport::kCounter, counter);
    // Seals in place over the padded plaintext, with the tag landing directly behind it. That is
    // why Open below is given padded + kAeadTagSize bytes from the same address.
    kp.Seal(0, counter, Bytes(p + kTransportHeaderSize, padded), p + kTransportHeaderSize);
    bool ok =
        kp.Open(0, wire::Get64(p + wire::transport::kCounter),
                Bytes(p + kTransportHeaderSize, padded + kAeadTagSize), p + kTransportHeaderSize);
    benchmark::DoNotOptimize(ok);
  }
  return packets / Seconds(Clock::now() - start);
}

// The one-shot calls take the raw key each time, so per-key cipher set-up is paid again on every
// call. The packet is not padded here: exactly size bytes are sealed, with 16 more for the tag.
double SodiumPacketsPerSecond(size_t size, int packets) {
  uint8_t key[32], nonce[12] = {};
  randombytes_buf(key, sizeof key);
  std::vector<uint8_t> plain(size, 0x33), sealed(size + 16), opened(size);
  auto start = Clock::now();
  for (int i = 0; i < packets; ++i) {
    // The packet number fills nonce bytes 4 to 7 and the rest stay zero, which keeps nonces
    // distinct under the one key.
    std::memcpy(nonce + 4, &i, sizeof i);
    unsigned long long len;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), size, nullptr, 0,
                                              nullptr, nonce, key);
    int r = crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &len, nullptr, sealed.data(),
                                                      sealed.size(), nullptr, 0, nonce, key);
    benchmark::DoNotOptimize(r);
  }
  return packets / Seconds(Clock::now() - start);
}

// Takes the vector by value because sorting reorders it. The vector must not be empty. Five rounds
// give index 5 / 2 = 2, the true middle; an even count gives the upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each figure below is the median of rounds that alternate between ours
// and the reference, so a busy machine weighs on both alike.
constexpr int kRounds = 5;

// The rates come from the clocks inside the two helpers and are reported as counters; the time the
// library prints covers all rounds of both sides together. A ratio above 1 means our path handled
// more packets per second.
void BM_DataPath(benchmark::State& state) {
  constexpr int kPackets = 50'000;
  std::vector<double> o, r;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      o.push_back(OursPacketsPerSecond(1400, kPackets));
      r.push_back(SodiumPacketsPerSecond(1400, kPackets));
    }
  }
  double ours = Median(o), ref = Median(r);
  state.counters["ours_pkt_per_s"] = ours;
  state.counters["libsodium_pkt_per_s"] = ref;
  state.counters["ratio"] = ours / ref;
}
// One fixed iteration stops the library from repeating the body to fill its minimum time; the
// repetition needed for a median is the loop over kRounds.
BENCHMARK(BM_DataPath)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- handshakes ---

double HandshakesPerSecond(int count) {
  // Both ends of the handshake run in this thread and pass messages through plain arrays, so no
  // socket or scheduling cost enters the figure.
  StaticIdentity a, b;
  a.Set(crypto::GeneratePrivateKey());
  b.Set(crypto::GeneratePrivateKey());
  Handshake ha, hb;
  // Each side must know the other's public key before Precompute, which does the static-static DH
  // here, outside the timed loop.
  ha.remote_static = b.public_key;
  hb.remote_static = a.public_key;
  ha.Precompute(a);
  hb.Precompute(b);
  base::WallTime wall = std::chrono::system_clock::now();
  base::SteadyTime now{};
  uint8_t init[kInitiationSize], resp[kResponseSize];
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Simulated clocks move on with each handshake. WireGuard initiations carry a timestamp that
    // has to be newer than the last one accepted, and the one-second steps of now space the
    // initiations for the rate limit passed to ConsumeInitiation, without any waiting.
    wall += 1us;
    now += 1s;
    ha.CreateInitiation(a, 1, wall, init);
    InitiationOpening opening;
    // The responder works in two stages: the initiation is first opened with b's identity alone,
    // then the result is applied to hb, the state kept for that one peer.
    OpenInitiation(b, init, opening);
    hb.ConsumeInitiation(opening, init, now, kHandshakeInitiationRate);
    hb.CreateResponse(2, resp);
    ha.ConsumeResponse(a, resp);
    // Deriving the session keys on both sides belongs to a complete handshake, so it stays inside
    // the timed loop.
    auto ka = ha.BeginSession();
    auto kb = hb.BeginSession();
    benchmark::DoNotOptimize(ka);
    benchmark::DoNotOptimize(kb);
  }
  return count / Seconds(Clock::now() - start);
}

// Two ephemeral key generations and six DH operations make a handshake
// (the static-static DH is precomputed per peer).
double DhFloorPerSecond(int count) {
  // The public key belongs to a second, unrelated private key, so the X25519 calls work on an
  // ordinary peer key.
  Key priv = crypto::GeneratePrivateKey(), pub = crypto::PublicKey(crypto::GeneratePrivateKey()),
      out;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Deriving a public key is itself a curve multiplication, so each pass costs 2 + 6 = 8 of
    // them, or 4800 in a round of 600.
    for (int k = 0; k < 2; ++k) benchmark::DoNotOptimize(crypto::PublicKey(priv));
    for (int k = 0; k < 6; ++k) benchmark::DoNotOptimize(crypto::X25519(out, priv, pub));
  }
  return count / Seconds(Clock::now() - start);
}

void BM_Handshake(benchmark::State& state) {
  constexpr int kCount = 600;
  std::vector<double> o, f;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      o.push_back(HandshakesPerSecond(kCount));
      f.push_back(DhFloorPerSecond(kCount));
    }
  }
  double ours = Median(o), floor = Median(f);
  state.counters["handshakes_per_s"] = ours;
  state.counters["x25519_floor_per_s"] = floor;
  // The floor counts curve operations alone, so the gap between this ratio and 1 is the share
  // spent on hashing, sealing and bookkeeping.
  state.counters["ratio"] = ours / floor;
}
BENCHMARK(BM_Handshake)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- throughput through two devices ---

constexpr int kTunMTU = 1420;
// 28 is a 20-byte IPv4 header plus an 8-byte UDP header, so 1392 bytes of payload fill the
// 1420-byte MTU exactly, without fragmentation.
constexpr size_t kPayload = kTunMTU - 28;  // one UDP datagram per packet
constexpr auto kBlast = 2s;

// Two namespaces joined by a veth, with link addresses 198.19.<n>.1 / .2.
struct Pair {
  // The link addresses are the outer ones, used as WireGuard endpoints; the tunnel addresses are
  // assigned separately by Overlay.
  std::unique_ptr<testing::Netns> left, right;
  std::string link_left, link_right;
};

// The tag and process id make the namespace names distinct, while n picks the link subnet and the
// veth names. Two pairs alive at once need different values: StartOurs uses "o" and 10,
// StartReference "r" and 11.
base::Result<Pair> MakePair(const std::string& tag, int n) {
  Pair p;
  p.left = std::make_unique<testing::Netns>(fmt::format("wgb-{}-l-{}", tag, ::getpid()));
  p.right = std::make_unique<testing::Netns>(fmt::format("wgb-{}-r-{}", tag, ::getpid()));
  if (!p.left->ok() || !p.right->ok())
    return base::Failf("netns: {}{}", p.left->error(), p.right->error());
  p.link_left = fmt::format("198.19.{}.1", n);
  p.link_right = fmt::format("198.19.{}.2", n);
  std::string out;
  // Both veth ends are created directly in their namespaces, so neither has to be moved there
  // afterwards.
  if (!testing::Run(fmt::format("ip link add wgb{}l netns {} type veth peer name wgb{}r netns {}",
                                n, p.left->name(), n, p.right->name()),
                    &out)) {
    return base::Failf("veth: {}", out);
  }
  for (auto [ns, dev, addr] : {std::tuple{p.left.get(), fmt::format("wgb{}l", n), p.link_left},
                               std::tuple{p.right.get(), fmt::format("wgb{}r", n), p.link_right}}) {
    if (!testing::Run(ns->Exec(fmt::format("ip addr add {}/30 dev {}", addr, dev)), &out) ||
        !testing::Run(ns->Exec(fmt::format("ip link set {} up", dev)), &out)) {
      return base::Failf("link: {}", out);
    }
  }
  return p;
}

// The interface must already exist. Its /24 gives the namespace a route covering the peer's tunnel
// address, which is what steers Blast's datagrams into the tunnel. Both implementations get the
// same MTU here, so their packets are of equal size.
base::Status Overlay(const testing::Netns& ns, const std::string& iface, const std::string& addr) {
  std::string out;
  if (!testing::Run(ns.Exec(fmt::format("ip addr add {}/24 dev {}", addr, iface)), &out) ||
      !testing::Run(ns.Exec(fmt::format("ip link set {} mtu {} up", iface, kTunMTU)), &out)) {
    return base::Failf("overlay address: {}", out);
  }
  return base::Ok();
}

// Sends UDP from the left namespace to dst:9000 in the right one for the
// blast time; returns the bytes per second the right side received.
double Blast(const Pair& p, const std::string& src, const std::string& dst) {
  // A socket stays in the network namespace it was created in, so only creation and addressing
  // need Inside; the sends and receives below run on ordinary threads.
  int rx = -1, tx = -1;
  p.right->Inside([&] {
    rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Past the namespace's rmem_max (we are root): the receiver must not be
    // where datagrams are lost.
    int buf = 32 << 20;
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9000);
    ::inet_pton(AF_INET, dst.c_str(), &a.sin_addr);
    ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The 200 ms timeout paces the warm-up retries and lets the reader wake to check stop when no
    // traffic arrives.
    timeval tv{0, 200'000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  });
  p.left->Inside([&] {
    // Binding to src gives the inner packets the source address that the receiving peer's allowed
    // IPs accept. Connecting lets the loops use send without an address.
    tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, src.c_str(), &a.sin_addr);
    ::bind(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(9000);
    ::inet_pton(AF_INET, dst.c_str(), &d.sin_addr);
    ::connect(tx, reinterpret_cast<sockaddr*>(&d), sizeof d);
  });
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::vector<char> out(kPayload, 'x');
  // Warm up: one datagram through (the handshake), then measure.
  for (int i = 0; i < 50; ++i) {
    ::send(tx, out.data(), out.size(), 0);
    // Each failed try waits out the receive timeout, so the warm-up lasts at most about 50 * 200
    // ms = 10 s.
    char b[2048];
    if (::recv(rx, b, sizeof b, 0) > 0) break;
  }
  std::thread reader([&] {
    constexpr int kBatch = 64;
    std::vector<char> b(kBatch * 2048);
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    while (!stop.load()) {
      // The headers are rebuilt before each call because the kernel writes results back into them.
      // Each slot's 2048 bytes exceed the 1392-byte payload, so no datagram is cut short.
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {b.data() + i * 2048, 2048};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // MSG_WAITFORONE blocks for the first datagram only, then takes whatever else is queued, up
      // to 64. A timeout returns -1, and the counting loop below then does nothing.
      int n = ::recvmmsg(rx, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
      for (int i = 0; i < n; ++i) received.fetch_add(msgs[i].msg_len);
    }
  });
  auto start = Clock::now();
  // The clock is read once per 64 sends to keep its cost small. Send results are ignored because
  // only bytes that arrive are counted.
  while (Clock::now() - start < kBlast) {
    for (int i = 0; i < 64; ++i) ::send(tx, out.data(), out.size(), 0);
  }
  // Taken before the drain, so datagrams still in flight count towards the total without the 300
  // ms wait lowering the rate.
  auto elapsed = Clock::now() - start;
  std::this_thread::sleep_for(300ms);  // let the pipeline drain
  stop.store(true);
  // The reader must have finished before rx is closed, or it could still be receiving on that
  // descriptor.
  reader.join();
  ::close(tx);
  ::close(rx);
  return static_cast<double>(received.load()) / Seconds(elapsed);
}

// Our two devices on kernel TUNs in a namespace pair; their sockets are
// opened inside the namespaces (Up runs there).
struct OurPair {
  // Declared before dev so that the namespaces are destroyed after the devices that run in them.
  Pair pair;
  std::shared_ptr<Device> dev[2];
  ~OurPair() {
    for (auto& d : dev) {
      // A slot is still null if StartOurs returned early.
      if (d) d->Close();
    }
  }
};

// Builds the namespaces, then a TUN and device in each, then configures the peers and brings them
// up. An early return destroys the partly built OurPair, which closes the devices made so far.
base::Result<std::unique_ptr<OurPair>> StartOurs() {
  auto pair = MakePair("o", 10);
  if (!pair) return std::unexpected(pair.error());
  auto ours = std::make_unique<OurPair>();
  ours->pair = std::move(*pair);
  Key priv[2] = {crypto::GeneratePrivateKey(), crypto::GeneratePrivateKey()};
  const testing::Netns* ns[2] = {ours->pair.left.get(), ours->pair.right.get()};
  const std::string link[2] = {ours->pair.link_left, ours->pair.link_right};
  for (int i = 0; i < 2; ++i) {
    // The lambda runs inside the namespace and hands its result out through this variable, which
    // holds an error until Open replaces it.
    base::Result<std::shared_ptr<testing::LinuxTun>> tun = base::Failf("not made");
    ns[i]->Inside([&] { tun = testing::LinuxTun::Open(fmt::format("wgbo{}", i), kTunMTU); });
    if (!tun) return std::unexpected(tun.error());
    auto bind = std::make_shared<UdpBind>(UdpBindOptions{.v4_address = link[i], .ipv6 = false});
    ours->dev[i] = Device::Create(*tun, bind, Logger{});
    if (auto st = Overlay(*ns[i], fmt::format("wgbo{}", i), fmt::format("100.83.80.{}", i + 1));
        !st) {
      return std::unexpected(st.error());
    }
  }
  for (int i = 0; i < 2; ++i) {
    int o = 1 - i;
    std::string text = fmt::format(
        "private_key={}\nlisten_port={}\npublic_key={}\nallowed_ip=100.83.80.{}/32\n"
        "endpoint={}:{}\n",
        HexKey(priv[i]), 51820, HexKey(crypto::PublicKey(priv[o])), o + 1, link[o], 51820);
    if (auto st = ours->dev[i]->IpcSet(text); !st) return std::unexpected(st.error());
    base::Status up = base::Ok();
    ns[i]->Inside([&] { up = ours->dev[i]->Up(); });
    if (!up) return std::unexpected(up.error());
  }
  return ours;
}

// May also stand empty: BM_Throughput makes one with no peers when the reference is skipped, and
// resetting null pointers does nothing.
struct ReferencePair {
  Pair pair;
  std::unique_ptr<testing::ReferencePeer> peer[2];
  ~ReferencePair() {
    for (auto& p : peer) p.reset();  // before the namespaces go
  }
};

// Mirrors StartOurs with wireguard-go, on its own link subnet (198.19.11.x) and tunnel subnet
// (100.83.81.x), so both pairs can be up together.
base::Result<std::unique_ptr<ReferencePair>> StartReference() {
  auto pair = MakePair("r", 11);
  if (!pair) return std::unexpected(pair.error());
  auto ref = std::make_unique<ReferencePair>();
  ref->pair = std::move(*pair);
  Key priv[2] = {crypto::GeneratePrivateKey(), crypto::GeneratePrivateKey()};
  const testing::Netns* ns[2] = {ref->pair.left.get(), ref->pair.right.get()};
  const std::string link[2] = {ref->pair.link_left, ref->pair.link_right};
  for (int i = 0; i < 2; ++i) {
    // Linux allows 15 characters in an interface name, so the process id is cut to its last four
    // digits: 123456 with i = 0 gives wgbr03456.
    std::string iface = fmt::format("wgbr{}{}", i, ::getpid() % 10000);
    ref->peer[i] = std::make_unique<testing::ReferencePeer>(*ns[i], iface);
    auto& peer = ref->peer[i];
    if (auto st = peer->Start(); !st) return std::unexpected(st.error());
    // Keys go to this peer in base64, unlike the hex that IpcSet takes.
    if (auto st = peer->SetPrivateKey(Base64Key(priv[i])); !st) return std::unexpected(st.error());
    int o = 1 - i;
    if (auto st = peer->Set(
            fmt::format("listen-port 51820 peer {} allowed-ips 100.83.81.{}/32 endpoint {}:51820",
                        Base64Key(crypto::PublicKey(priv[o])), o + 1, link[o]));
        !st) {
      return std::unexpected(st.error());
    }
    // Comes after Start, since the interface has to exist before it can be given an address.
    if (auto st = Overlay(*ns[i], iface, fmt::format("100.83.81.{}", i + 1)); !st)
      return std::unexpected(st.error());
  }
  return ref;
}

void BM_Throughput(benchmark::State& state) {
  if (std::string why = testing::InteropUnavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<double> ours_bps, ref_bps;
  for (auto _ : state) {
    // WG_BENCH_ONLY=ours skips the reference (for profiling our side).
    bool only_ours = getenv("WG_BENCH_ONLY") && std::string(getenv("WG_BENCH_ONLY")) == "ours";
    // Both pairs stay up through all the rounds, but Blast runs on one at a time, so they do not
    // compete for the processor with traffic of their own.
    auto ours = StartOurs();
    // The empty pair lets the error check below pass; its null namespaces are never handed to
    // Blast.
    auto ref = only_ours
                   ? base::Result<std::unique_ptr<ReferencePair>>(std::make_unique<ReferencePair>())
                   : StartReference();
    if (!ours || !ref) {
      state.SkipWithError((ours ? ref.error() : ours.error()).text().c_str());
      return;
    }
    for (int r = 0; r < kRounds; ++r) {
      ours_bps.push_back(Blast((*ours)->pair, "100.83.80.1", "100.83.80.2"));
      // The 1 keeps ref_bps non-empty for Median and the division valid. With the reference
      // skipped, the ratio is therefore just our bytes per second.
      ref_bps.push_back(only_ours ? 1 : Blast((*ref)->pair, "100.83.81.1", "100.83.81.2"));
    }
  }
  double ours = Median(ours_bps), ref = Median(ref_bps);
  state.counters["ours_MB_per_s"] = ours / 1e6;
  state.counters["wireguard_go_MB_per_s"] = ref / 1e6;
  state.counters["ratio"] = ours / ref;
}
BENCHMARK(BM_Throughput)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wireguard
