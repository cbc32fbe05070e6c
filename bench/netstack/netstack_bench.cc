// Overlay TCP benchmarks, each a ratio against a reference in the same run:
//
// - OverlayVsKernel/Bulk: MB/s of one overlay connection between two
//   netstack processes whose packets cross a loopback UDP pair (no crypto),
//   against kernel TCP on loopback.
// - OverlayVsKernel/RequestResponse: p50 and p99 of 64-byte exchanges, the
//   same two paths.
// - OursVsStock/Bulk20msRTT: MB/s with 10 ms added to every packet each way
//   (20 ms round trip), netstack's lwIP build against lwIP with Debian's own
//   options (the configuration of the prebuilt liblwip-dev).
//
// The nodes are bench/netstack/{overlay,stock}_node; see README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/netstack/node_common.h"

// Each benchmark takes its overlay figure from a pair of child processes, and its reference either
// from the same workload code run in this process over kernel TCP or from a second pair built on
// the other stack. RunPair starts the server, waits for its ready line, starts the client and
// hands back the client's one result line, which Field and BulkMBps turn into numbers. A failed
// pair travels as an empty line, which reads as 0 MB/s or as a latency of -1 and ends in
// SkipWithError.
extern char** environ;

namespace {

constexpr uint64_t kMiB = 1 << 20;

// The nodes are looked up beside this executable, so the working directory does not matter:
// /b/netstack_bench gives /b. readlink writes no terminating zero, hence the string built from n.
std::string NodeDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, size_t(n));
  return p.substr(0, p.rfind('/'));
}

// Binding to port 0 makes the kernel pick a port, getsockname reads it back, and the socket is
// closed so that a node can bind the same port.
uint16_t FreeUDPPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A node process with pipes on its standard input and output.
struct Node {
  pid_t pid = -1;
  int in = -1;  // its standard input (closing it ends a server)
  FILE* out = nullptr;

  static Node Start(const std::vector<std::string>& args) {
    int to[2], from[2];
    // Close-on-exec leaves a child only the copies that dup2 puts on 0 and 1. Without it the
    // client would inherit the write end of the server's input, and closing ours would not end the
    // server.
    if (pipe2(to, O_CLOEXEC) < 0 || pipe2(from, O_CLOEXEC) < 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Node n;
    if (posix_spawn(&n.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0]);
      std::abort();
    }
    posix_spawn_file_actions_destroy(&fa);
    close(to[0]);
    // While this write end stayed open here, Line would never see the end of output from a node
    // that died.
    close(from[1]);
    n.in = to[1];
    n.out = fdopen(from[0], "r");
    return n;
  }

  // Blocks until the node prints a line, and returns it with its newline; empty means the output
  // ended.
  std::string Line() {
    char buf[512];
    if (std::fgets(buf, sizeof buf, out) == nullptr) return "";
    return buf;
  }

  // The input is closed before waitpid because a server exits only when its input ends; the other
  // order would wait forever. The result is the raw wait status, not an exit code.
  int Finish() {
    if (in >= 0) close(in);
    in = -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out != nullptr) std::fclose(out);
    out = nullptr;
    return status;
  }
};

// Runs one client workload between two nodes of one kind; returns the
// client's result line.
std::string RunPair(const std::string& node, int delay_ms, const std::string& workload,
                    uint64_t amount) {
  std::string exe = NodeDir() + "/" + node;
  // The two ports are passed crosswise: one node's --udp is the other's --peer-udp.
  uint16_t ps = FreeUDPPort(), pc = FreeUDPPort();
  auto udp = [](uint16_t p) { return "127.0.0.1:" + std::to_string(p); };
  std::string delay = std::to_string(delay_ms);
  Node server = Node::Start({exe, "--ip", "100.64.0.1", "--udp", udp(ps), "--peer-udp", udp(pc),
                             "--delay-ms", delay, "server"});
  // A prefix test, since the line still carries its newline. The client must not start before
  // this, or it could dial a server that is not listening yet.
  if (server.Line().rfind("ready", 0) != 0) {
    server.Finish();
    return "";
  }
  Node client =
      Node::Start({exe, "--ip", "100.64.0.2", "--udp", udp(pc), "--peer-udp", udp(ps), "--delay-ms",
                   delay, "client", "100.64.0.1", workload, std::to_string(amount)});
  // Blocks for the whole workload, as the client prints only when it is done.
  std::string line = client.Line();
  client.Finish();
  server.Finish();
  return line;
}

// Takes the number after the first "key=", where atof stops at the next space: p50_us in "rr
// count=20000 p50_us=41.5 p99_us=80.0" gives 41.5. A missing key gives -1, which callers treat as
// failure.
double Field(const std::string& line, const std::string& key) {
  auto at = line.find(key + "=");
  if (at == std::string::npos) return -1;
  return std::atof(line.c_str() + at + key.size() + 1);
}

// Decimal megabytes: bytes=536870912 seconds=2.0 gives about 268.4. An absent field arrives as -1
// and yields 0.
double BulkMBps(const std::string& line) {
  double bytes = Field(line, "bytes"), secs = Field(line, "seconds");
  return bytes > 0 && secs > 0 ? bytes / secs / 1e6 : 0;
}

// Kernel TCP on loopback, with the same workloads.
class FdStream final : public benchnode::Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override { close(fd_); }
  long Read(void* buf, size_t len) override { return long(read(fd_, buf, len)); }
  bool Write(const void* buf, size_t len) override {
    auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
      ssize_t n = write(fd_, p, len);
      if (n <= 0) return false;
      p += n;
      len -= size_t(n);
    }
    return true;
  }
  void CloseWrite() override { shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
};

// Serves exactly one connection on a thread of its own. The socket already listens before that
// thread starts, so connect can complete from the backlog before accept runs.
template <class Client>
auto OverKernel(Client client) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 4);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([l] {
    int c = accept(l, nullptr, nullptr);
    int one = 1;
    // Keeps Nagle's algorithm from holding back small messages, which would distort the 64-byte
    // exchange times.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FdStream s(c);
    benchnode::Serve(s);
  });
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The inner scope closes the client's socket before the join. Even after a failed workload the
  // server then sees the connection end and its thread can finish.
  auto r = [&] {
    FdStream s(c);
    return client(s);
  }();
  server.join();
  close(l);
  return r;
}

void OverlayVsKernelBulk(benchmark::State& state) {
  const uint64_t bytes = 512 * kMiB;
  for (auto _ : state) {
    double overlay = BulkMBps(RunPair("overlay_node", 0, "bulk", bytes));
    auto k = OverKernel([&](benchnode::Stream& s) { return benchnode::Bulk(s, bytes); });
    double kernel = k.ok ? double(bytes) / k.seconds / 1e6 : 0;
    state.counters["overlay_MBps"] = overlay;
    state.counters["kernel_MBps"] = kernel;
    state.counters["overlay_per_kernel"] = kernel > 0 ? overlay / kernel : 0;
    if (overlay <= 0 || kernel <= 0) state.SkipWithError("a transfer failed");
  }
}
// One iteration, because the counters are overwritten on each pass rather than averaged.
BENCHMARK(OverlayVsKernelBulk)
    ->Name("OverlayVsKernel/Bulk")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void OverlayVsKernelRR(benchmark::State& state) {
  const uint64_t count = 20000;
  for (auto _ : state) {
    std::string line = RunPair("overlay_node", 0, "rr", count);
    auto k = OverKernel([&](benchnode::Stream& s) { return benchnode::RequestResponse(s, count); });
    double p50 = Field(line, "p50_us"), p99 = Field(line, "p99_us");
    state.counters["overlay_p50_us"] = p50;
    state.counters["overlay_p99_us"] = p99;
    state.counters["kernel_p50_us"] = k.p50_us;
    state.counters["kernel_p99_us"] = k.p99_us;
    state.counters["p50_overlay_per_kernel"] = k.p50_us > 0 ? p50 / k.p50_us : 0;
    state.counters["p99_overlay_per_kernel"] = k.p99_us > 0 ? p99 / k.p99_us : 0;
    // An empty result line makes p50 -1, so this test also catches a pair that never ran.
    if (p50 <= 0 || !k.ok) state.SkipWithError("an exchange failed");
  }
}
BENCHMARK(OverlayVsKernelRR)
    ->Name("OverlayVsKernel/RequestResponse")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void OursVsStockBulk20ms(benchmark::State& state) {
  for (auto _ : state) {
    double ours = BulkMBps(RunPair("overlay_node", 10, "bulk", 512 * kMiB));
    // Less data than for ours, since only rates are compared. A 64 KiB window per 20 ms round trip
    // allows about 3.3 MB/s, so 24 MiB takes nearly 8 seconds where 512 MiB would take over 160.
    double stock = BulkMBps(RunPair("stock_node", 10, "bulk", 24 * kMiB));
    state.counters["ours_MBps"] = ours;
    state.counters["stock_MBps"] = stock;
    state.counters["ours_per_stock"] = stock > 0 ? ours / stock : 0;
    if (ours <= 0 || stock <= 0) state.SkipWithError("a transfer failed");
  }
}
BENCHMARK(OursVsStockBulk20ms)
    ->Name("OursVsStock/Bulk20msRTT")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
