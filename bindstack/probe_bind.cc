// ProbeBind: the candidate table and the fan-out of a send to a probe
// address.
#include "bindstack/probe_bind.h"

#include <mutex>

#include "base/text.h"
#include "bindstack/addresses.h"

namespace bindstack {

// Turns one send to a probe address into a send to each registered candidate. SetCandidates and
// Forget maintain a table keyed by the address derived from the device id, and Send looks its
// destination up there by IP alone. Sends to other addresses pass straight down.
ProbeBind::ProbeBind(std::shared_ptr<wireguard::Bind> inner) : inner_(std::move(inner)) {}

std::shared_ptr<ProbeBind> NewProbeBind(std::shared_ptr<wireguard::Bind> inner) {
  return std::make_shared<ProbeBind>(std::move(inner));
}

base::Status ProbeBind::SetCandidates(std::string_view device_id,
                                      const std::vector<std::string>& candidates) {
  if (candidates.size() > kMaxProbeCandidates) {
    return base::Failf("engine: probe {}: {} candidates, at most {}", base::Quote(device_id),
                       candidates.size(), kMaxProbeCandidates);
  }
  auto list = std::make_shared<std::vector<wireguard::Endpoint>>();
  list->reserve(candidates.size());
  // The whole list is parsed before the lock is taken, so a bad candidate returns with the table
  // untouched.
  for (const std::string& c : candidates) {
    auto ep = inner_->ParseEndpoint(c);
    if (!ep) {
      return base::Fail(base::Wrapf(ep.error(), "engine: probe {} candidate {}: {}",
                                    base::Quote(device_id), base::Quote(c), ep.error()));
    }
    list->push_back(*ep);
  }
  base::IPAddr key = ProbeEndpointFor(device_id).ip();
  std::unique_lock lk(mu_);
  // An empty list is stored too; Send then fails just as it does for an address with no entry.
  targets_[key] = Target{std::string(device_id), std::move(list)};
  return base::Ok();
}

void ProbeBind::Forget(std::string_view device_id) {
  base::IPAddr key = ProbeEndpointFor(device_id).ip();
  std::unique_lock lk(mu_);
  // A peer leaving the list after another one that hashes alike took the
  // address over leaves the newcomer's list alone.
  if (auto it = targets_.find(key); it != targets_.end() && it->second.deviceID == device_id)
    targets_.erase(it);
}

base::Status ProbeBind::Send(std::span<const wireguard::Bytes> datagrams,
                             const wireguard::Endpoint& to) {
  const base::AddrPort& dst = to;
  if (!ProbeEndpointPrefix().Contains(dst.ip())) return inner_->Send(datagrams, to);
  CandidateList list;
  {
    std::shared_lock lk(mu_);
    // This reference keeps the list alive through the sends below, even if the entry is replaced
    // or erased meanwhile.
    if (auto it = targets_.find(dst.ip()); it != targets_.end()) list = it->second.list;
  }
  if (!list || list->empty()) {
    return base::Fail(base::Wrapf(errProbeNoCandidates, "engine: send to the probe address {}: {}",
                                  dst, errProbeNoCandidates));
  }
  std::vector<base::Error> failures;
  for (const wireguard::Endpoint& c : *list) {
    if (auto st = inner_->Send(datagrams, c); !st) {
      failures.push_back(base::Wrapf(st.error(), "{}: {}", c.String(), st.error()));
    }
  }
  // One success is enough: with three candidates, two failures still give Ok and their errors are
  // discarded; only three failures reach the join. Empty lists were refused above, as 0 < 0 would
  // land in the error path with nothing to join.
  if (failures.size() < list->size()) return base::Ok();
  base::Error joined = base::Join(std::move(failures));
  return base::Fail(base::Wrapf(joined, "engine: send to every candidate of {}: {}", dst, joined));
}

base::Result<wireguard::Endpoint> ProbeBind::ParseEndpoint(std::string_view text) {
  // Accepted without looking at the table, so an endpoint can be parsed before its candidates are
  // registered.
  if (auto ap = base::AddrPort::Parse(text); ap && ProbeEndpointPrefix().Contains(ap->ip())) {
    return *ap;
  }
  return inner_->ParseEndpoint(text);
}

}  // namespace bindstack
