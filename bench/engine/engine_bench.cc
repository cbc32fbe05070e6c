// The engine's overlay TCP against kernel TCP over the reference WireGuard.
//
//   OverlayTCP  two overlay nodes (an engine each: our WireGuard device on
//               our user-space TCP/IP stack), each in a network namespace,
//               the two joined by a veth pair; bulk TCP into a sink and
//               64-byte request/response rounds against an echo, over the
//               overlay addresses;
//   reference   the same through two wireguard-go devices on kernel TUNs in
//               the same topology, with kernel TCP at both ends.
//
// Both sides run the same traffic code (testing/node/traffic.h) and the
// same MTU (1280, the overlay's). Rounds alternate between ours and the
// reference; the figures are medians. Needs root, /dev/net/tun, ip,
// wireguard-go and wg; skipped with the reason otherwise.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/sync.h"
#include "bench/engine/delay_relay.h"
#include "engine/keys.h"
#include "netio/kernel.h"
#include "testing/node/node_process.h"
#include "testing/node/traffic.h"
#include "wireguard/tests/netns.h"

namespace {

using nlohmann::json;
namespace wgt = wireguard::testing;

constexpr int kRounds = 5;
constexpr uint64_t kBulkBytes = 64ull << 20;
constexpr int kRequests = 2000;
constexpr size_t kRequestSize = 64;
constexpr int kMTU = 1280;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  std::vector<double> mbps, p50, p99;
  void Add(double b, double p5, double p9) {
    mbps.push_back(b);
    p50.push_back(p5);
    p99.push_back(p9);
  }
};

// Two namespaces joined by a veth pair: 198.18.<net>.1 and .2. With a
// delay, the devices reach each other only through a DelayRelay in the left
// namespace (left's peer endpoint kRelayNear, right's kRelayFar), which
// holds each datagram that long each way.
struct Pair {
  std::unique_ptr<wgt::Netns> left, right;
  std::string linkLeft, linkRight;
  std::unique_ptr<enginebench::DelayRelay> relay;

  // The endpoint the device on side i (0 left, 1 right) gives its peer.
  std::string EndpointFor(int i) const;
  ~Pair() { relay.reset(); }
  Pair() = default;
  Pair(Pair&&) = default;
  Pair& operator=(Pair&&) = default;
};

constexpr int kRelayNear = 51900, kRelayFar = 51901;

std::string Pair::EndpointFor(int i) const {
  if (!relay) return fmt::format("{}:51820", i == 0 ? linkRight : linkLeft);
  return fmt::format("{}:{}", linkLeft, i == 0 ? kRelayNear : kRelayFar);
}

// The one-way delay of the delayed runs (ENGINE_BENCH_RTT_MS, default 20 ms
// round trip; 0 leaves them out), and their request rounds (each takes a
// round trip, so fewer than the undelayed runs').
std::chrono::microseconds OneWayDelay() {
  const char* ms = std::getenv("ENGINE_BENCH_RTT_MS");
  return std::chrono::microseconds(static_cast<int64_t>((ms ? std::atof(ms) : 20.0) * 500));
}
constexpr int kDelayedRequests = 200;

base::Result<Pair> MakePair(const std::string& tag, int net, std::chrono::microseconds delay = {}) {
  Pair p;
  int pid = ::getpid() % 100000;
  p.left = std::make_unique<wgt::Netns>(fmt::format("eb{}l{}", tag, pid));
  p.right = std::make_unique<wgt::Netns>(fmt::format("eb{}r{}", tag, pid));
  if (!p.left->ok() || !p.right->ok())
    return base::Failf("netns: {}{}", p.left->error(), p.right->error());
  p.linkLeft = fmt::format("198.18.{}.1", net);
  p.linkRight = fmt::format("198.18.{}.2", net);
  std::string out;
  if (!wgt::Run(fmt::format("ip link add ebv{}a netns {} type veth peer name ebv{}b netns {}", tag,
                            p.left->name(), tag, p.right->name()),
                &out)) {
    return base::Failf("veth: {}", out);
  }
  for (auto [ns, dev, addr] :
       {std::tuple{p.left.get(), "a", p.linkLeft}, std::tuple{p.right.get(), "b", p.linkRight}}) {
    if (!wgt::Run(ns->Exec(fmt::format("ip addr add {}/30 dev ebv{}{}", addr, tag, dev)), &out) ||
        !wgt::Run(ns->Exec(fmt::format("ip link set ebv{}{} up", tag, dev)), &out)) {
      return base::Failf("link: {}", out);
    }
  }
  if (delay.count() > 0) {
    base::Result<std::unique_ptr<enginebench::DelayRelay>> relay = base::Failf("not opened");
    p.left->Inside([&] {
      relay = enginebench::DelayRelay::Open(p.linkLeft, kRelayNear, kRelayFar, p.linkRight, 51820,
                                            delay);
    });
    if (!relay) return base::Fail(relay.error());
    p.relay = std::move(*relay);
  }
  return p;
}

// --- ours: two overlay nodes ---

struct OurPair {
  Pair pair;
  std::unique_ptr<overlaynode::NodeProcess> node[2];
  ~OurPair() {
    for (auto& n : node) n.reset();  // before the namespaces go
  }
};

// cap: the nodes' TCP buffer cap (0: the stack's defaults, as the daemon
// runs unless told otherwise).
base::Result<std::unique_ptr<OurPair>> StartOurs(int64_t cap, const std::string& tag, int net,
                                                 std::chrono::microseconds delay = {}) {
  auto pair = MakePair(tag, net, delay);
  if (!pair) return base::Fail(pair.error());
  auto ours = std::make_unique<OurPair>();
  ours->pair = std::move(*pair);
  engine::Keypair keys[2] = {*engine::GenerateKeypair(), *engine::GenerateKeypair()};
  const wgt::Netns* ns[2] = {ours->pair.left.get(), ours->pair.right.get()};
  for (int i = 0; i < 2; ++i) {
    int o = 1 - i;
    json peer = {{"device_id", fmt::format("dev-00000000008{}", o)},
                 {"public_key", keys[o].public_key},
                 {"overlay_ip", fmt::format("100.83.82.{}", o + 1)},
                 {"endpoint", ours->pair.EndpointFor(i)},
                 {"backend_port", 0}};
    json cfg = {{"device_id", fmt::format("dev-00000000008{}", i)},
                {"private_key", keys[i].private_key},
                {"overlay_ip", fmt::format("100.83.82.{}", i + 1)},
                {"listen_port", 51820},
                {"peers", json::array({peer})}};
    std::vector<std::string> flags = {"-tcp-buffer-cap", std::to_string(cap)};
    auto n = overlaynode::NodeProcess::Start(cfg, {"ip", "netns", "exec", ns[i]->name()}, flags);
    if (!n) return base::Fail(n.error());
    ours->node[i] = std::move(*n);
  }
  for (const char* cmd : {"listen 7000 echo", "listen 7001 sink"}) {
    auto r = ours->node[1]->Call(cmd);
    if (!r || !r->value("ok", false))
      return base::Failf("{}: {}", cmd, r ? r->dump() : r.error().text());
  }
  return ours;
}

base::Status MeasureOurs(OurPair& p, Figures& f, int requests = kRequests) {
  auto bulk = p.node[0]->Call(fmt::format("bulk 100.83.82.2:7001 {}", kBulkBytes),
                              std::chrono::seconds(120));
  if (!bulk || !bulk->value("ok", false))
    return base::Failf("bulk: {}", bulk ? bulk->dump() : bulk.error().text());
  auto rr = p.node[0]->Call(fmt::format("rr 100.83.82.2:7000 {} {}", requests, kRequestSize),
                            std::chrono::seconds(120));
  if (!rr || !rr->value("ok", false))
    return base::Failf("rr: {}", rr ? rr->dump() : rr.error().text());
  f.Add(bulk->value("mbps", 0.0), rr->value("p50_us", 0.0), rr->value("p99_us", 0.0));
  return base::Ok();
}

// --- the sending node's memory over a long transfer ---

// A process's resident set and its peak, in MiB, from /proc/<pid>/status.
struct Resident {
  double rss = 0, hwm = 0;
};

Resident ResidentOf(pid_t pid) {
  Resident r;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) r.rss = kib / 1024.0;
    if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kib) == 1) r.hwm = kib / 1024.0;
  }
  return r;
}

// Bytes of the long transfer (ENGINE_BENCH_LONG_GIB, default 4 GiB; 0
// leaves it out).
uint64_t LongTransferBytes() {
  const char* gib = std::getenv("ENGINE_BENCH_LONG_GIB");
  return static_cast<uint64_t>((gib ? std::atof(gib) : 4.0) * (1ull << 30));
}

// The resident set by mapping (a library, "[heap]", "anonymous"), largest
// first: where the memory is.
std::string ResidentByMapping(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps", pid));
  std::map<std::string, long> kib;
  std::string line, name;
  while (std::getline(in, line)) {
    unsigned long lo = 0, hi = 0;
    char path[512] = "";
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %511s", &lo, &hi, path) >= 2 &&
        line.find(':') != std::string::npos && !line.starts_with("Rss") &&
        std::isxdigit(static_cast<unsigned char>(line[0]))) {
      name = path[0] ? path : "anonymous";
      continue;
    }
    long k = 0;
    if (std::sscanf(line.c_str(), "Rss: %ld kB", &k) == 1) kib[name] += k;
  }
  std::vector<std::pair<long, std::string>> order;
  for (const auto& [n, k] : kib) order.emplace_back(k, n);
  std::sort(order.rbegin(), order.rend());
  std::string out;
  for (const auto& [k, n] : order) {
    if (k < 256) break;
    out += fmt::format(" {} {:.1f};", n, k / 1024.0);
  }
  return out;
}

struct MemoryFigures {
  Resident before, after, idle;
  std::vector<Resident> during;  // one a second
  double peak() const {
    double m = 0;
    for (const Resident& r : during) m = std::max(m, r.rss);
    return std::max({m, after.rss, before.rss});
  }
};

// The sending node's resident set before a long bulk transfer (after the
// measured rounds), every second during it, at its end and two seconds
// later.
base::Result<MemoryFigures> MeasureMemory(OurPair& p, uint64_t bytes) {
  MemoryFigures m;
  const pid_t pid = p.node[0]->pid();
  m.before = ResidentOf(pid);
  base::Result<json> bulk = base::Failf("not run");
  std::atomic<bool> done{false};
  std::thread sender([&] {
    bulk =
        p.node[0]->Call(fmt::format("bulk 100.83.82.2:7001 {}", bytes), std::chrono::minutes(30));
    done = true;
  });
  auto next = std::chrono::steady_clock::now();
  while (!done) {
    next += std::chrono::seconds(1);
    while (!done && std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done) m.during.push_back(ResidentOf(pid));
  }
  sender.join();
  if (!bulk || !bulk->value("ok", false))
    return base::Failf("long bulk: {}", bulk ? bulk->dump() : bulk.error().text());
  m.after = ResidentOf(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  m.idle = ResidentOf(pid);
  fmt::print(stderr, "sender RSS by mapping (MiB):{}\n", ResidentByMapping(pid));
  std::string series;
  for (const Resident& r : m.during) series += fmt::format(" {:.1f}", r.rss);
  fmt::print(stderr,
             "sender RSS (MiB) over {:.2f} GiB at {:.1f} MB/s: before {:.1f}, during (each second)"
             "{}, at the end {:.1f}, 2 s later {:.1f}; peak {:.1f} (VmHWM {:.1f})\n",
             static_cast<double>(bytes) / (1ull << 30), bulk->value("mbps", 0.0), m.before.rss,
             series, m.after.rss, m.idle.rss, m.peak(), m.idle.hwm);
  return m;
}

// --- the reference: two wireguard-go devices with kernel TCP ---

struct ReferencePair {
  Pair pair;
  std::unique_ptr<wgt::ReferencePeer> peer[2];
  std::vector<std::shared_ptr<netio::Listener>> listeners;
  std::unique_ptr<base::TaskGroup> tasks = std::make_unique<base::TaskGroup>();
  ~ReferencePair() {
    for (auto& l : listeners) (void)l->Close();
    tasks.reset();
    for (auto& p : peer) p.reset();
  }
};

base::Result<std::unique_ptr<ReferencePair>> StartReference(const std::string& tag = "r",
                                                            int net = 21,
                                                            std::chrono::microseconds delay = {}) {
  auto pair = MakePair(tag, net, delay);
  if (!pair) return base::Fail(pair.error());
  auto ref = std::make_unique<ReferencePair>();
  ref->pair = std::move(*pair);
  engine::Keypair keys[2] = {*engine::GenerateKeypair(), *engine::GenerateKeypair()};
  const wgt::Netns* ns[2] = {ref->pair.left.get(), ref->pair.right.get()};
  for (int i = 0; i < 2; ++i) {
    std::string iface = fmt::format("ebw{}{}{}", tag, i, ::getpid() % 10000);
    ref->peer[i] = std::make_unique<wgt::ReferencePeer>(*ns[i], iface);
    auto& peer = ref->peer[i];
    if (auto st = peer->Start(); !st) return base::Fail(st.error());
    if (auto st = peer->SetPrivateKey(keys[i].private_key); !st) return base::Fail(st.error());
    int o = 1 - i;
    if (auto st = peer->Set(
            fmt::format("listen-port 51820 peer {} allowed-ips 100.83.83.{}/32 endpoint {}",
                        keys[o].public_key, o + 1, ref->pair.EndpointFor(i)));
        !st) {
      return base::Fail(st.error());
    }
    std::string out;
    if (!wgt::Run(ns[i]->Exec(fmt::format("ip addr add 100.83.83.{}/24 dev {}", i + 1, iface)),
                  &out) ||
        !wgt::Run(ns[i]->Exec(fmt::format("ip link set {} mtu {} up", iface, kMTU)), &out)) {
      return base::Failf("overlay address: {}", out);
    }
  }
  for (auto [port, fn] :
       {std::pair{7000, &overlaynode::ServeEcho}, std::pair{7001, &overlaynode::ServeSink}}) {
    std::shared_ptr<netio::Listener> l;
    ns[1]->Inside([&, port = port] {
      auto r = netio::Listen("tcp4", fmt::format("100.83.83.2:{}", port));
      if (r) l = *r;
    });
    if (!l) return base::Failf("listen on the reference's overlay address");
    ref->listeners.push_back(l);
    base::TaskGroup* tasks = ref->tasks.get();
    tasks->Go("ref-accept", [l, fn = fn, tasks] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        tasks->Go("ref-serve", [c = *c, fn] { fn(c); });
      }
    });
  }
  return ref;
}

base::Result<std::shared_ptr<netio::Conn>> DialInside(const wgt::Netns& ns, const std::string& to) {
  base::Result<std::shared_ptr<netio::Conn>> c = base::Failf("not dialled");
  ns.Inside([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(10));
    c = netio::Dial(ctx, "tcp4", to);
    cancel();
  });
  return c;
}

base::Status MeasureReference(ReferencePair& p, Figures& f, int requests = kRequests) {
  auto c = DialInside(*p.pair.left, "100.83.83.2:7001");
  if (!c) return base::Fail(c.error());
  auto bulk = overlaynode::Bulk(*c, kBulkBytes);
  (void)(*c)->Close();
  if (!bulk) return base::Fail(bulk.error());
  auto e = DialInside(*p.pair.left, "100.83.83.2:7000");
  if (!e) return base::Fail(e.error());
  auto rr = overlaynode::Rounds(*e, requests, kRequestSize);
  if (!rr) return base::Fail(rr.error());
  f.Add(bulk->MBps(), rr->p50us, rr->p99us);
  return base::Ok();
}

// The TCP buffer cap of the second pair of ours: below the device's
// per-peer queue (1024 packets), so a full window never overflows it.
constexpr int64_t kCap = 1 << 20;

// One run: one unmeasured round each (handshakes, slow start, page
// faults), then kRounds rounds alternating between our default pair, our
// capped pair and the reference.
// The delayed runs: our default pair and the reference, each through its
// own DelayRelay at the same delay; one unmeasured round each, then kRounds
// alternating.
base::Status RunDelayed(std::chrono::microseconds delay, Figures& ours, Figures& ref) {
  auto o = StartOurs(0, "d", 23, delay);
  if (!o) return base::Fail(o.error());
  auto r = StartReference("q", 24, delay);
  if (!r) return base::Fail(r.error());
  Figures warm;
  if (auto st = MeasureOurs(**o, warm, kDelayedRequests); !st) return st;
  if (auto st = MeasureReference(**r, warm, kDelayedRequests); !st) return st;
  for (int i = 0; i < kRounds; ++i) {
    if (auto st = MeasureOurs(**o, ours, kDelayedRequests); !st) return st;
    if (auto st = MeasureReference(**r, ref, kDelayedRequests); !st) return st;
  }
  fmt::print(stderr, "delay relays dropped {} (ours) and {} (reference) datagrams\n",
             (*o)->pair.relay->dropped(), (*r)->pair.relay->dropped());
  return base::Ok();
}

base::Status Run(bool only_ours, Figures& ours, Figures& capped, Figures& ref,
                 Figures& delayed_ours, Figures& delayed_ref,
                 std::optional<MemoryFigures>& memory) {
  auto o = StartOurs(0, "o", 20);
  if (!o) return base::Fail(o.error());
  const Resident started = ResidentOf((*o)->node[0]->pid());
  fmt::print(stderr, "sender RSS (MiB) once started, before any traffic: {:.1f}\n", started.rss);
  Figures warm;
  // After the rounds: the long transfer on the default pair.
  const auto measure_memory = [&]() -> base::Status {
    const uint64_t bytes = LongTransferBytes();
    if (bytes == 0) return base::Ok();
    auto m = MeasureMemory(**o, bytes);
    if (!m) return base::Fail(m.error());
    memory = std::move(*m);
    return base::Ok();
  };
  if (only_ours) {
    for (int i = 0; i < 3 * kRounds; ++i) {
      if (auto st = MeasureOurs(**o, ours); !st) return st;
    }
    if (auto st = measure_memory(); !st) return st;
    for (auto& n : (*o)->node) {
      if (auto s = n->Call("stats"); s)
        fmt::print(stderr, "{}\n", s->value("stats", json()).value("counters", json()).dump());
    }
    return base::Ok();
  }
  auto c = StartOurs(kCap, "c", 22);
  if (!c) return base::Fail(c.error());
  auto r = StartReference();
  if (!r) return base::Fail(r.error());
  if (auto st = MeasureOurs(**o, warm); !st) return st;
  if (auto st = MeasureOurs(**c, warm); !st) return st;
  if (auto st = MeasureReference(**r, warm); !st) return st;
  for (int i = 0; i < kRounds; ++i) {
    if (auto st = MeasureOurs(**o, ours); !st) return st;
    if (auto st = MeasureOurs(**c, capped); !st) return st;
    if (auto st = MeasureReference(**r, ref); !st) return st;
  }
  if (auto st = measure_memory(); !st) return st;
  o->reset();
  c->reset();
  r->reset();
  if (const auto delay = OneWayDelay(); delay.count() > 0) {
    return RunDelayed(delay, delayed_ours, delayed_ref);
  }
  return base::Ok();
}

void BM_OverlayTCP(benchmark::State& state) {
  if (std::string why = wgt::InteropUnavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  // ENGINE_BENCH_ONLY=ours runs our default pair alone (for profiling).
  const char* only = std::getenv("ENGINE_BENCH_ONLY");
  bool only_ours = only && std::string(only) == "ours";
  Figures ours, capped, ref, delayed_ours, delayed_ref;
  std::optional<MemoryFigures> memory;
  base::Status st = base::Ok();
  for (auto _ : state) st = Run(only_ours, ours, capped, ref, delayed_ours, delayed_ref, memory);
  if (!st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  auto& k = state.counters;
  k["ours_bulk_MB_per_s"] = Median(ours.mbps);
  k["ours_rr_p50_us"] = Median(ours.p50);
  k["ours_rr_p99_us"] = Median(ours.p99);
  if (memory) {
    k["sender_rss_before_MiB"] = memory->before.rss;
    k["sender_rss_peak_MiB"] = memory->peak();
    k["sender_rss_after_MiB"] = memory->idle.rss;
  }
  if (only_ours) return;
  double rb = Median(ref.mbps), r50 = Median(ref.p50), r99 = Median(ref.p99);
  k["capped_bulk_MB_per_s"] = Median(capped.mbps);
  k["capped_rr_p50_us"] = Median(capped.p50);
  k["capped_rr_p99_us"] = Median(capped.p99);
  k["ref_bulk_MB_per_s"] = rb;
  k["ref_rr_p50_us"] = r50;
  k["ref_rr_p99_us"] = r99;
  // Every ratio is ours / reference: throughput above 1 is better, latency
  // below 1 is better.
  k["bulk_ratio"] = rb > 0 ? Median(ours.mbps) / rb : 0;
  k["capped_bulk_ratio"] = rb > 0 ? Median(capped.mbps) / rb : 0;
  k["rr_p50_ratio"] = r50 > 0 ? Median(ours.p50) / r50 : 0;
  k["rr_p99_ratio"] = r99 > 0 ? Median(ours.p99) / r99 : 0;
  k["capped_rr_p50_ratio"] = r50 > 0 ? Median(capped.p50) / r50 : 0;
  k["capped_rr_p99_ratio"] = r99 > 0 ? Median(capped.p99) / r99 : 0;
  if (!delayed_ref.mbps.empty()) {
    double db = Median(delayed_ref.mbps), d50 = Median(delayed_ref.p50),
           d99 = Median(delayed_ref.p99);
    k["delayed_ours_bulk_MB_per_s"] = Median(delayed_ours.mbps);
    k["delayed_ours_rr_p50_us"] = Median(delayed_ours.p50);
    k["delayed_ref_bulk_MB_per_s"] = db;
    k["delayed_ref_rr_p50_us"] = d50;
    k["delayed_bulk_ratio"] = db > 0 ? Median(delayed_ours.mbps) / db : 0;
    k["delayed_rr_p50_ratio"] = d50 > 0 ? Median(delayed_ours.p50) / d50 : 0;
    k["delayed_rr_p99_ratio"] = d99 > 0 ? Median(delayed_ours.p99) / d99 : 0;
  }
}
BENCHMARK(BM_OverlayTCP)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
