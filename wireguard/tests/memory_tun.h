// An in-memory packet interface for tests: Inject plays the TCP/IP stack
// handing a packet to the device; Receive waits for a packet the device
// delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "netio/conn.h"
#include "wireguard/tun.h"

namespace wireguard::testing {

class MemoryTun : public Tun {
 public:
  explicit MemoryTun(int mtu = kDefaultMTU) : mtu_(mtu) {}

  void Inject(std::vector<uint8_t> packet) {
    std::lock_guard lk(mu_);
    to_device_.push_back(std::move(packet));
    cv_.notify_all();
  }

  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return !from_device_.empty(); })) return std::nullopt;
    auto p = std::move(from_device_.front());
    from_device_.pop_front();
    return p;
  }

  // Packets injected that the device has not read yet.
  size_t Pending() {
    std::lock_guard lk(mu_);
    return to_device_.size();
  }

  size_t Delivered() {
    std::lock_guard lk(mu_);
    return from_device_.size();
  }

  base::Result<size_t> Read(MutableBytes buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !to_device_.empty(); });
    if (closed_) return std::unexpected(netio::ErrClosed);
    auto p = std::move(to_device_.front());
    to_device_.pop_front();
    size_t n = std::min(p.size(), buf.size());
    std::memcpy(buf.data(), p.data(), n);
    return n;
  }

  base::Status Write(Bytes packet) override {
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(netio::ErrClosed);
    from_device_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return base::Ok();
  }

  int MTU() const override { return mtu_; }

  base::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }

 private:
  const int mtu_;
  std::mutex mu_;  // guards the queues and closed_
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> to_device_;
  std::deque<std::vector<uint8_t>> from_device_;
  bool closed_ = false;
};

}  // namespace wireguard::testing
