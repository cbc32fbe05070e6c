// A UDP relay that holds every datagram for a fixed time each way: the
// delayed link between two WireGuard devices, for a round trip the kernel
// here cannot add (it has no netem).
//
//   device L  --udp-->  near (held 'delay')  far  --udp-->  device R
//   device L  <--udp--  near  (held 'delay') far  <--udp--  device R
//
// L's peer endpoint is the near socket, R's is the far one; both sockets
// live in one namespace (made there by the caller through Netns::Inside).
// The delay is the same for every datagram, so each direction is a FIFO:
// a reader stamps what arrives and a writer sends it once its time has come.
// A direction holds at most kMaxHeld datagrams, as a router's queue would;
// beyond that arrivals are dropped and counted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace enginebench {

class DelayRelay {
 public:
  static constexpr size_t kMaxHeld = 1 << 16;

  // Binds near and far on host (ports near_port and far_port) and relays
  // between the device that writes to near and far_to (the other device).
  // Call it inside the namespace the sockets belong in.
  static base::Result<std::unique_ptr<DelayRelay>> Open(const std::string& host, int near_port,
                                                        int far_port, const std::string& far_to,
                                                        int far_to_port,
                                                        std::chrono::microseconds delay) {
    auto r = std::unique_ptr<DelayRelay>(new DelayRelay(delay));
    r->near_ = Bind(host, near_port);
    r->far_ = Bind(host, far_port);
    if (r->near_ < 0 || r->far_ < 0) return base::Failf("delay relay: bind {}", host);
    r->far_to_ = Addr(far_to, far_to_port);
    r->Start();
    return r;
  }

  ~DelayRelay() {
    stop_ = true;
    for (Direction* d : {&out_, &back_}) {
      std::lock_guard lock(d->mu);
      d->cv.notify_all();
    }
    for (auto& t : threads_) t.join();
    ::close(near_);
    ::close(far_);
  }

  uint64_t dropped() const { return out_.dropped + back_.dropped; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  struct Direction {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Held> held;
    std::atomic<uint64_t> dropped{0};
  };

  explicit DelayRelay(std::chrono::microseconds delay) : delay_(delay) {}

  static sockaddr_in Addr(const std::string& host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
  }

  static int Bind(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int size = 8 << 20;
    // Forced sizes past the system's cap (the benchmark runs as root).
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    sockaddr_in a = Addr(host, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void Start() {
    // near -> far_to, and far -> whoever last wrote to near.
    threads_.emplace_back([this] { Read(near_, out_, /*learn_near=*/true); });
    threads_.emplace_back([this] { Write(far_, out_, /*to_near=*/false); });
    threads_.emplace_back([this] { Read(far_, back_, /*learn_near=*/false); });
    threads_.emplace_back([this] { Write(near_, back_, /*to_near=*/true); });
  }

  void Read(int fd, Direction& d, bool learn_near) {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      if (learn_near) {
        std::lock_guard lock(near_mu_);
        near_from_ = from;
        have_near_ = true;
      }
      std::lock_guard lock(d.mu);
      if (d.held.size() >= kMaxHeld) {
        ++d.dropped;
        continue;
      }
      d.held.push_back({Clock::now() + delay_, {buf.begin(), buf.begin() + n}});
      if (d.held.size() == 1) d.cv.notify_one();
    }
  }

  void Write(int fd, Direction& d, bool to_near) {
    std::unique_lock lock(d.mu);
    while (!stop_) {
      if (d.held.empty()) {
        d.cv.wait(lock, [&] { return stop_ || !d.held.empty(); });
        continue;
      }
      const Clock::time_point due = d.held.front().due;
      if (Clock::now() < due) {
        lock.unlock();
        std::this_thread::sleep_until(due);
        lock.lock();
        continue;
      }
      Held h = std::move(d.held.front());
      d.held.pop_front();
      lock.unlock();
      sockaddr_in to = far_to_;
      bool send = true;
      if (to_near) {
        std::lock_guard nl(near_mu_);
        to = near_from_;
        send = have_near_;
      }
      if (send) {
        (void)::sendto(fd, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to);
      }
      lock.lock();
    }
  }

  const std::chrono::microseconds delay_;
  int near_ = -1, far_ = -1;
  sockaddr_in far_to_{};
  std::mutex near_mu_;
  sockaddr_in near_from_{};
  bool have_near_ = false;
  std::atomic<bool> stop_{false};
  Direction out_, back_;
  std::vector<std::thread> threads_;
};

}  // namespace enginebench
