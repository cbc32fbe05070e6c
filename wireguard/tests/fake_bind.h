// A bind without sockets for unit tests: Open hands out a port (a fixed
// one for port 0) and one receive function that blocks until Close; Send
// records what the device sent. A port can be marked as taken.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "netio/conn.h"
#include "wireguard/bind.h"

namespace wireguard::testing {

class FakeBind : public Bind {
 public:
  base::Result<BindOpened> Open(uint16_t port) override {
    std::lock_guard lk(mu_);
    if (open_) return std::unexpected(ErrBindAlreadyOpen);
    if (taken_.contains(port)) {
      return std::unexpected(base::WithPayload(
          fmt::format("bind port {}: address already in use", port), int{EADDRINUSE}));
    }
    open_ = true;
    ++opens_;
    port_ = port == 0 ? static_cast<uint16_t>(41000 + opens_) : port;
    BindOpened out;
    out.port = port_;
    out.receivers.push_back([this](std::span<const MutableBytes>, std::span<size_t>,
                                   std::span<Endpoint>) -> base::Result<size_t> {
      std::unique_lock wait(mu_);
      cv_.wait(wait, [&] { return !open_; });
      return std::unexpected(netio::ErrClosed);
    });
    return out;
  }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    open_ = false;
    cv_.notify_all();
    return base::Ok();
  }
  base::Status SetMark(uint32_t mark) override {
    std::lock_guard lk(mu_);
    mark_ = mark;
    return base::Ok();
  }
  base::Status Send(std::span<const Bytes> datagrams, const Endpoint&) override {
    std::lock_guard lk(mu_);
    sent_ += datagrams.size();
    return base::Ok();
  }
  base::Result<Endpoint> ParseEndpoint(std::string_view text) override {
    return Endpoint::Parse(text);
  }
  size_t BatchSize() const override { return 1; }

  void Take(uint16_t port) {
    std::lock_guard lk(mu_);
    taken_.insert(port);
  }
  int Opens() {
    std::lock_guard lk(mu_);
    return opens_;
  }
  uint32_t Mark() {
    std::lock_guard lk(mu_);
    return mark_;
  }

 private:
  std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  bool open_ = false;
  int opens_ = 0;
  uint16_t port_ = 0;
  uint32_t mark_ = 0;
  size_t sent_ = 0;
  std::set<uint16_t> taken_;
};

}  // namespace wireguard::testing
