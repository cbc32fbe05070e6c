// The daemon's side of the status mirror and of the queries that only the
// hosted control plane answers: the targets of the running network, the
// fleet's status and this machine's account.
#include <fmt/format.h>

#include "accounts/link.h"
#include "daemon/daemon.h"
#include "daemon/status_mirror.h"
#include "hosted/client.h"

namespace dovand {
namespace {

// The hosted client as the mirror's store.
class HostedStatusStore final : public StatusStore {
 public:
  explicit HostedStatusStore(std::shared_ptr<hosted::HostedClient> c) : c_(std::move(c)) {}
  std::string NetworkID() const override { return c_->NetworkID(); }
  base::Status PutStatus(const base::Context& ctx, std::string_view device_id,
                         std::string_view doc) override {
    return c_->PutStatus(ctx, device_id, doc);
  }
  base::Result<std::string> FleetStatus(const base::Context& ctx) override {
    return c_->FleetStatus(ctx);
  }

 private:
  std::shared_ptr<hosted::HostedClient> c_;
};

}  // namespace

// Runs with mu_ held by statusDoc, so it must not lock mu_ itself; the targets callback is only
// stored here, not called. The callback holds the daemon weakly because the daemon owns the
// mirror, and a strong pointer would keep both alive for good. Once the daemon is gone it yields
// no targets.
std::shared_ptr<StatusMirror> Daemon::newStatusMirror() {
  std::weak_ptr<Daemon> weak = weak_from_this();
  return StatusMirror::New(StatusMirror::Config{
      .ctx = ctx_,
      .floor = opts_.ChangeFloor,
      .targets =
          [weak] {
            auto d = weak.lock();
            return d ? d->statusTargets() : std::vector<StatusTarget>{};
          },
      .logf = log_,
      .clock = &clock_,
  });
}

// Gives at most one target. The client and device ID are copied together under mu_, so they belong
// to the same moment. A client of another kind, no client or an empty device ID gives an empty
// list.
std::vector<StatusTarget> Daemon::statusTargets() const {
  std::shared_ptr<store::Store> client;
  std::string id;
  {
    std::lock_guard lock(mu_);
    client = client_;
    id = device_id_;
  }
  auto hc = std::dynamic_pointer_cast<hosted::HostedClient>(client);
  if (!hc || id.empty()) return {};
  return {StatusTarget{std::move(id), std::make_shared<HostedStatusStore>(std::move(hc))}};
}

control::StatusAck Daemon::statusDoc(const std::string& doc) {
  std::shared_ptr<StatusMirror> mirror;
  {
    std::lock_guard lock(mu_);
    // Built on the first document, under the lock, so that concurrent callers share one mirror and
    // its pacing.
    if (!mirror_) mirror_ = newStatusMirror();
    mirror = mirror_;
  }
  // Offer calls back into statusTargets, which locks mu_, so the lock must be released by now.
  if (!mirror->Offer(doc)) return {.OK = false, .Reason = std::string(kNoHostedNetwork)};
  return {.OK = true, .Reason = {}};
}

void Daemon::closeStatusMirror() {
  std::shared_ptr<StatusMirror> mirror;
  {
    std::lock_guard lock(mu_);
    mirror = mirror_;
  }
  // Close waits for running pushes, so it is called without mu_. mirror_ stays set: a later
  // statusDoc then meets the closed mirror instead of building a new one.
  if (mirror) mirror->Close();
}

base::Result<control::FleetStatusPayload> Daemon::fleetStatus(const base::Context& ctx) const {
  auto targets = statusTargets();
  // Having no hosted network is answered as a payload with a reason; an error is kept for a
  // request that failed.
  if (targets.empty()) return control::FleetStatusPayload{.Reason = std::string(kNoHostedNetwork)};
  // The reference stays valid because targets, which owns the store, lives to the end of the
  // function.
  auto& store = *targets.front().store;
  auto [limited, cancel] = base::WithTimeout(ctx, kFleetStatusTimeout, clock_);
  auto fleet = store.FleetStatus(limited);
  cancel();
  if (!fleet) return base::Fail(fleet.error());
  return control::FleetStatusPayload{.OK = true,
                                     .Reason = {},
                                     .NetworkID = store.NetworkID(),
                                     .Fleet = control::RawJSON{std::move(*fleet)}};
}

// Reads client_ directly instead of using statusTargets, since no device ID is needed: it can
// still ask while device_id_ is empty, when fleetStatus would report no network.
base::Result<control::AccountOfPayload> Daemon::accountOf(const base::Context& ctx) const {
  std::shared_ptr<store::Store> client;
  {
    std::lock_guard lock(mu_);
    client = client_;
  }
  auto hc = std::dynamic_pointer_cast<hosted::HostedClient>(client);
  if (!hc) return control::AccountOfPayload{.Reason = std::string(kNoHostedNetwork)};
  auto [limited, cancel] = base::WithTimeout(ctx, kAccountOfTimeout, clock_);
  auto st = accounts::AccountOf(limited, *hc);
  cancel();
  if (!st) return base::Fail(st.error());
  return control::AccountOfPayload{.OK = true,
                                   .Reason = {},
                                   .NetworkID = hc->NetworkID(),
                                   .Statement = st->statement,
                                   .KID = st->kid,
                                   .ExpiresAt = st->expires_at};
}

}  // namespace dovand
