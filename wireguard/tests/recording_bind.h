// A bind that forwards to another and keeps a copy of every datagram sent,
// so a test can replay or tamper with real traffic.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "wireguard/bind.h"

namespace wireguard::testing {

class RecordingBind : public Bind {
 public:
  explicit RecordingBind(std::shared_ptr<Bind> inner) : inner_(std::move(inner)) {}

  base::Result<BindOpened> Open(uint16_t port) override { return inner_->Open(port); }
  base::Status Close() override { return inner_->Close(); }
  base::Status SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  base::Status Send(std::span<const Bytes> datagrams, const Endpoint& to) override {
    {
      std::lock_guard lk(mu_);
      for (Bytes d : datagrams) sent_.emplace_back(d.begin(), d.end());
    }
    return inner_->Send(datagrams, to);
  }
  base::Result<Endpoint> ParseEndpoint(std::string_view text) override {
    return inner_->ParseEndpoint(text);
  }
  size_t BatchSize() const override { return inner_->BatchSize(); }

  // The datagrams sent so far whose first byte is type.
  std::vector<std::vector<uint8_t>> Sent(uint8_t type) {
    std::lock_guard lk(mu_);
    std::vector<std::vector<uint8_t>> out;
    for (auto& d : sent_) {
      if (!d.empty() && d[0] == type) out.push_back(d);
    }
    return out;
  }

 private:
  std::shared_ptr<Bind> inner_;
  std::mutex mu_;  // guards sent_
  std::vector<std::vector<uint8_t>> sent_;
};

}  // namespace wireguard::testing
