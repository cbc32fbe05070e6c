// A lower bind for testing the upper layers of the datagram stack without
// sockets: it records every send, fails sends to chosen endpoints, and its
// receive functions hand out the batches a test feeds them.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netio/conn.h"
#include "wireguard/bind.h"

namespace bindstack::testing {

// Stands in for sockets: Open hands out receive functions that block on one condition variable
// until Feed queues a batch for their index or the bind closes. Send copies its datagrams into a
// record unless the endpoint's text was marked to fail. One mutex guards the queues, records and
// counters, so a test may feed, send and close from different threads. Batches outlive a Close,
// but a receive function works only for the Open that made it.
struct FakeDatagram {
  std::vector<uint8_t> bytes;
  wireguard::Endpoint from;
};

struct FakeSend {
  std::vector<std::vector<uint8_t>> datagrams;
  std::string to;  // the endpoint's text
};

class FakeBind : public wireguard::Bind {
 public:
  explicit FakeBind(size_t receivers = 1, size_t batch = 1)
      : receivers_(receivers), batch_(batch) {}

  // The next read of receive function i hands out this batch whole.
  void Feed(std::vector<FakeDatagram> batch, size_t receiver = 0) {
    {
      std::lock_guard lk(mu_);
      queued_[receiver].push_back(std::move(batch));
    }
    // All receivers wait on one condition variable, so waking a single one could pick a receiver
    // whose queue is still empty.
    cv_.notify_all();
  }
  // Sends to this endpoint text fail with err.
  void FailSendsTo(std::string to, base::Error err) {
    std::lock_guard lk(mu_);
    failing_[std::move(to)] = std::move(err);
  }
  std::vector<FakeSend> Sends() {
    std::lock_guard lk(mu_);
    return sends_;
  }
  int Parses() {
    std::lock_guard lk(mu_);
    return parses_;
  }
  int Opens() {
    std::lock_guard lk(mu_);
    return opens_;
  }
  bool IsOpen() {
    std::lock_guard lk(mu_);
    return open_;
  }

  base::Result<wireguard::BindOpened> Open(uint16_t port) override {
    std::lock_guard lk(mu_);
    if (open_) return base::Fail(wireguard::ErrBindAlreadyOpen);
    open_ = true;
    ++opens_;
    // A receive function keeps the generation it was made under, so after a Close and another Open
    // the old one still returns ErrClosed instead of taking batches meant for its successor.
    ++generation_;
    wireguard::BindOpened opened;
    opened.port = port == 0 ? 40000 : port;
    for (size_t i = 0; i < receivers_; ++i) {
      opened.receivers.push_back(
          [this, i, gen = generation_](
              std::span<const wireguard::MutableBytes> bufs, std::span<size_t> sizes,
              std::span<wireguard::Endpoint> eps) { return receive(i, gen, bufs, sizes, eps); });
    }
    return opened;
  }
  base::Status Close() override {
    {
      std::lock_guard lk(mu_);
      open_ = false;
    }
    cv_.notify_all();
    return base::Ok();
  }
  base::Status SetMark(uint32_t) override { return base::Ok(); }
  base::Status Send(std::span<const wireguard::Bytes> datagrams,
                    const wireguard::Endpoint& to) override {
    std::lock_guard lk(mu_);
    std::string text = to.String();
    // A refused send returns before the record is made, so Sends lists accepted batches only.
    if (auto it = failing_.find(text); it != failing_.end()) return base::Fail(it->second);
    FakeSend s{{}, text};
    for (const auto& d : datagrams) s.datagrams.emplace_back(d.begin(), d.end());
    sends_.push_back(std::move(s));
    return base::Ok();
  }
  base::Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override {
    {
      std::lock_guard lk(mu_);
      ++parses_;
    }
    return wireguard::Endpoint::Parse(text);
  }
  size_t BatchSize() const override { return batch_; }

 private:
  base::Result<size_t> receive(size_t i, uint64_t gen,
                               std::span<const wireguard::MutableBytes> bufs,
                               std::span<size_t> sizes, std::span<wireguard::Endpoint> eps) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !open_ || generation_ != gen || !queued_[i].empty(); });
    // Closing wins over queued data: a batch not yet taken stays in the queue for the next Open.
    if (!open_ || generation_ != gen) return base::Fail(netio::ErrClosed);
    std::vector<FakeDatagram> batch = std::move(queued_[i].front());
    queued_[i].pop_front();
    // The batch has already left the queue whole, so with three datagrams and two buffers the call
    // returns 2 and the third is lost.
    size_t n = std::min(batch.size(), bufs.size());
    for (size_t k = 0; k < n; ++k) {
      // A datagram longer than its buffer is cut to fit, and sizes reports the cut length.
      size_t len = std::min(batch[k].bytes.size(), bufs[k].size());
      std::copy_n(batch[k].bytes.begin(), len, bufs[k].begin());
      sizes[k] = len;
      eps[k] = batch[k].from;
    }
    return n;
  }

  const size_t receivers_;
  const size_t batch_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<size_t, std::deque<std::vector<FakeDatagram>>> queued_;
  std::map<std::string, base::Error> failing_;
  std::vector<FakeSend> sends_;
  int parses_ = 0;
  int opens_ = 0;
  uint64_t generation_ = 0;
  bool open_ = false;
};

// The result is dereferenced unchecked, so text must be a valid endpoint.
inline wireguard::Endpoint Ep(std::string_view text) { return *wireguard::Endpoint::Parse(text); }

}  // namespace bindstack::testing
