// The half of a benchmark node that knows nothing of the TCP/IP stack: its
// command line, the wire (IP packets in UDP datagrams between two processes
// on loopback, with an optional one-way delay) and the workloads (a bulk
// sink and a 64-byte echo on the server, bulk and request/response on the
// client). Compiled into both nodes: ours (netstack) and lwIP with Debian's
// own options, so each stack runs the same bytes over the same wire.
//
//   NODE --ip 100.64.0.1 --udp 127.0.0.1:40001 --peer-udp 127.0.0.1:40002
//        [--delay-ms 10] server
//   NODE --ip 100.64.0.2 --udp ... --peer-udp ... [--delay-ms 10]
//        client 100.64.0.1 bulk BYTES | rr COUNT
//
// The server prints "ready" once it listens; the client prints one line,
// "bulk bytes=N seconds=S" or "rr count=N p50_us=A p99_us=B", and exits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace benchnode {

constexpr uint16_t kServerPort = 5001;
constexpr size_t kRRSize = 64;

struct Options {
  std::string ip;      // this node's overlay address
  sockaddr_in udp{};   // where this node's wire listens
  sockaddr_in peer{};  // the other node's wire
  int delay_ms = 0;    // one-way delay added to every packet sent
  bool server = false;
  std::string peer_ip;   // client: the server's overlay address
  std::string workload;  // "bulk" or "rr"
  uint64_t amount = 0;   // bytes for bulk, exchanges for rr
};

[[noreturn]] inline void Die(const char* what) {
  std::fprintf(stderr, "node: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

inline sockaddr_in ParseHostPort(const std::string& s) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  auto colon = s.rfind(':');
  if (colon == std::string::npos) Die("an address is host:port");
  if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) != 1) Die("bad IPv4 address");
  a.sin_port = htons(uint16_t(std::stoi(s.substr(colon + 1))));
  return a;
}

inline Options ParseOptions(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value");
      return argv[++i];
    };
    if (a == "--ip")
      o.ip = next();
    else if (a == "--udp")
      o.udp = ParseHostPort(next());
    else if (a == "--peer-udp")
      o.peer = ParseHostPort(next());
    else if (a == "--delay-ms")
      o.delay_ms = std::stoi(next());
    else
      break;
  }
  if (i >= argc) Die("no role given");
  std::string role = argv[i++];
  if (role == "server") {
    o.server = true;
  } else if (role == "client" && i + 2 < argc) {
    o.peer_ip = argv[i];
    o.workload = argv[i + 1];
    o.amount = std::stoull(argv[i + 2]);
  } else {
    Die("usage: ... server | client PEER_IP bulk BYTES | client PEER_IP rr COUNT");
  }
  return o;
}

// IP packets in UDP datagrams. Without a delay Send writes the datagram at
// once; with one, packets wait in a delay line until their time and a
// sender thread writes them. A reader thread hands every datagram that
// arrives to the stack.
class Wire {
 public:
  using Deliver = std::function<void(const uint8_t*, size_t)>;

  Wire(const Options& o, Deliver deliver)
      : peer_(o.peer), delay_(std::chrono::milliseconds(o.delay_ms)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Die("socket");
    int big = 16 << 20;
    // Bursts of a large window must not overflow the socket buffers.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) < 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) < 0) {
      setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&o.udp), sizeof o.udp) < 0)
      Die("bind the wire");
    reader_ = std::thread([this, deliver = std::move(deliver)] { Read(deliver); });
    sender_ = std::thread([this] { SendLoop(); });
  }

  ~Wire() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    sender_.join();
    reader_.join();
    close(fd_);
  }

  void Send(const uint8_t* p, size_t n) {
    if (delay_.count() == 0) {
      // No delay line: send on the caller's thread, as a device would.
      sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
      return;
    }
    auto due = std::chrono::steady_clock::now() + delay_;
    std::lock_guard<std::mutex> g(mu_);
    q_.push_back({due, std::vector<uint8_t>(p, p + n)});
    if (q_.size() == 1) cv_.notify_one();
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> data;
  };

  void Read(const Deliver& deliver) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) < 0 && errno != EINTR) return;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (stop_) return;
      }
      if (!(p.revents & POLLIN)) continue;
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) deliver(buf.data(), size_t(n));
    }
  }

  void SendLoop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (stop_) return;
      auto due = q_.front().due;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lk, due, [&] { return stop_.load(); });
        if (stop_) return;
        continue;
      }
      Item it = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      sendto(fd_, it.data.data(), it.data.size(), 0, reinterpret_cast<const sockaddr*>(&peer_),
             sizeof peer_);
      lk.lock();
    }
  }

  int fd_ = -1;
  sockaddr_in peer_;
  std::chrono::nanoseconds delay_;
  std::mutex mu_;  // guards q_ and stop_
  std::condition_variable cv_;
  std::deque<Item> q_;
  std::atomic<bool> stop_{false};
  std::thread reader_, sender_;
};

// A byte stream of whichever stack the node runs.
class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes read, 0 at the end, negative on error.
  virtual long Read(void* buf, size_t len) = 0;
  // All len bytes, or false.
  virtual bool Write(const void* buf, size_t len) = 0;
  virtual void CloseWrite() = 0;
};

inline bool ReadFull(Stream& s, void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    long n = s.Read(p, len);
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

// Server side of one connection: 'B' sinks until the end and answers the
// byte count; 'R' echoes 64-byte messages until the end.
inline void Serve(Stream& s) {
  uint8_t mode = 0;
  if (!ReadFull(s, &mode, 1)) return;
  if (mode == 'B') {
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t total = 0;
    for (;;) {
      long n = s.Read(buf.data(), buf.size());
      if (n <= 0) break;
      total += uint64_t(n);
    }
    s.Write(&total, sizeof total);
  } else if (mode == 'R') {
    uint8_t msg[kRRSize];
    while (ReadFull(s, msg, sizeof msg)) {
      if (!s.Write(msg, sizeof msg)) break;
    }
  }
  s.CloseWrite();
}

// The client's measurements.
struct BulkResult {
  bool ok = false;
  double seconds = 0;
};
struct RRResult {
  bool ok = false;
  double p50_us = 0, p99_us = 0;
};

// Sends bytes (after the 'B'), ends its side and waits for the server's
// count: the time covers the whole transfer, slow start included.
inline BulkResult Bulk(Stream& s, uint64_t bytes) {
  using Clock = std::chrono::steady_clock;
  std::vector<uint8_t> buf(256 * 1024, 0x5a);
  auto t0 = Clock::now();
  uint8_t mode = 'B';
  if (!s.Write(&mode, 1)) return {};
  uint64_t left = bytes;
  while (left > 0) {
    size_t n = size_t(std::min<uint64_t>(left, buf.size()));
    if (!s.Write(buf.data(), n)) return {};
    left -= n;
  }
  s.CloseWrite();
  uint64_t got = 0;
  if (!ReadFull(s, &got, sizeof got) || got != bytes) return {};
  return {true, std::chrono::duration<double>(Clock::now() - t0).count()};
}

// count exchanges of 64 bytes each way, one at a time.
inline RRResult RequestResponse(Stream& s, uint64_t count) {
  using Clock = std::chrono::steady_clock;
  uint8_t mode = 'R';
  if (!s.Write(&mode, 1) || count == 0) return {};
  uint8_t msg[kRRSize] = {};
  std::vector<double> us;
  us.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    auto t0 = Clock::now();
    if (!s.Write(msg, sizeof msg) || !ReadFull(s, msg, sizeof msg)) return {};
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  s.CloseWrite();
  std::sort(us.begin(), us.end());
  return {true, us[us.size() / 2], us[us.size() * 99 / 100]};
}

inline int RunClient(const Options& o, Stream& s) {
  if (o.workload == "bulk") {
    BulkResult r = Bulk(s, o.amount);
    if (!r.ok) return 1;
    std::printf("bulk bytes=%llu seconds=%.6f\n", static_cast<unsigned long long>(o.amount),
                r.seconds);
    return 0;
  }
  if (o.workload == "rr") {
    RRResult r = RequestResponse(s, o.amount);
    if (!r.ok) return 1;
    std::printf("rr count=%llu p50_us=%.1f p99_us=%.1f\n",
                static_cast<unsigned long long>(o.amount), r.p50_us, r.p99_us);
    return 0;
  }
  return 2;
}

// Exits the process when standard input ends: the benchmark that started
// the node closes its end when it is done with it.
inline std::thread ExitWhenStdinEnds() {
  return std::thread([] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    std::fflush(stdout);
    std::_Exit(0);
  });
}

}  // namespace benchnode
