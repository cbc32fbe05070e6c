// ProbeBind: the candidate prober, second layer of the engine's datagram
// stack. A peer with several candidate addresses is configured in the
// WireGuard device with its probe address (fd52:4c50::/32, addresses.h);
// every datagram the device sends to a probe address goes to all of that
// peer's registered candidates at once. Once the peer answers over one of
// them, the device adopts that source as the peer's endpoint and sends there
// directly, which this layer passes straight to the layer below (the relay
// bind).
//
// The engine keeps the candidate table in step with its peer set
// (SetCandidates, Forget); the table survives a close and reopen. Send runs
// on any device thread and holds the lock only to fetch a list; a stored
// list is never changed in place.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "wireguard/bind.h"

namespace bindstack {

// The most candidates one peer may register.
inline constexpr size_t kMaxProbeCandidates = 8;

// What a send to a probe address without candidates wraps.
inline const base::Error errProbeNoCandidates =
    base::NewSentinel("engine: no candidates are registered for the probe address");

class ProbeBind final : public wireguard::Bind {
 public:
  explicit ProbeBind(std::shared_ptr<wireguard::Bind> inner);

  // Registers the peer's candidates ("ip:port", parsed by the layer below),
  // replacing any earlier list at its probe address, also one another peer
  // whose id hashes alike registered (the engine's peer list holds one of
  // them at a time); a failure leaves the earlier list in force.
  base::Status SetCandidates(std::string_view device_id,
                             const std::vector<std::string>& candidates);
  // Drops the peer's list; an unknown peer is ignored, and so is a list at
  // its probe address that another peer registered since.
  void Forget(std::string_view device_id);

  // A probe address goes to every candidate of its peer; any other
  // destination straight to the layer below.
  base::Status Send(std::span<const wireguard::Bytes> datagrams,
                    const wireguard::Endpoint& to) override;
  // A probe address stays as it is (with its port); other text is the
  // layer below's to parse.
  base::Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override;
  base::Result<wireguard::BindOpened> Open(uint16_t port) override { return inner_->Open(port); }
  base::Status Close() override { return inner_->Close(); }
  base::Status SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  size_t BatchSize() const override { return inner_->BatchSize(); }

 private:
  using CandidateList = std::shared_ptr<const std::vector<wireguard::Endpoint>>;
  struct Target {
    std::string deviceID;  // the peer that registered the list
    CandidateList list;
  };

  const std::shared_ptr<wireguard::Bind> inner_;
  std::shared_mutex mu_;                    // guards targets_; held only to fetch or replace a list
  std::map<base::IPAddr, Target> targets_;  // by probe address, port left out
};

// A ProbeBind over inner with no candidates registered.
std::shared_ptr<ProbeBind> NewProbeBind(std::shared_ptr<wireguard::Bind> inner);

}  // namespace bindstack
