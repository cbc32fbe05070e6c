// Discovery of this device's observed addresses and the upkeep of its own
// document: the parts a pass calls, and the daemon's ForceDiscovery,
// PathChanged and SetIngressPorts.
//
// The discovery clock, the gap and the IPv6 proof live under discovery_mu_,
// because ForceDiscovery and PathChanged run outside the poll lock. The
// callback itself (up to the daemon's limit) runs with no lock but the
// poll lock held.
#include <fmt/format.h>

#include <algorithm>

#include "base/ip.h"
#include "membership/own_file.h"
#include "syncer/syncer.h"

namespace syncer {

using documents::AdmittedDevice;
using documents::Device;
using membership::Membership;
using membership::UpdateOwnFile;

namespace {

// While the authority cannot be heard, discovery looks at least this often.
constexpr base::Duration kDarkDiscoveryGap = base::seconds(120);

// Text that does not parse counts as not IPv6, and so does an IPv4 address written in its
// IPv6-mapped form, since neither shows that IPv6 works.
bool IsV6Endpoint(std::string_view text) {
  auto ap = base::AddrPort::Parse(text);
  return ap && !ap->ip().Is4() && !ap->ip().Is4In6();
}

// Gives port lists one form to compare in: {443, 80, 443} becomes {80, 443}, so order and repeats
// never cause a write of the document.
std::vector<int> SortedUnique(std::vector<int> ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

bool SameRoster(const std::vector<AdmittedDevice>& a, const std::vector<AdmittedDevice>& b) {
  return a == b;
}

}  // namespace

// Runs with discovery_mu_ held and decides whether this pass looks up its addresses. While peers
// are missing it follows the growing discovery_gap_, otherwise the heartbeat interval.
bool Syncer::shouldDiscover(const SyncReport& report, base::WallTime now) {
  const bool waiting = !report.all_connected || (report.skipped > 0 && report.peers == 0);
  // Only the step from settled to waiting resets the gap; doing it on every waiting pass would
  // undo the doubling in discover.
  if (waiting && !waiting_) discovery_gap_ = active_interval_;
  waiting_ = waiting;
  if (!last_discovery_) return true;
  const base::Duration since = now - *last_discovery_;
  if (waiting) {
    if (since >= discovery_gap_) return true;
    // With a gap of 480 s and the last look 130 s ago, discovery runs only if the authority is
    // dark, because the limit then drops to 120 s.
    return report.authority_dark && since >= std::min(discovery_gap_, kDarkDiscoveryGap);
  }
  return since >= heartbeat_interval_;
}

Syncer::Discovered Syncer::discover(const base::Context& ctx, const Device& own,
                                    const SyncReport& report, base::WallTime now) {
  Discovered out;
  if (!discover_observed_) return out;
  bool due = false;
  {
    std::lock_guard lock(discovery_mu_);
    due = shouldDiscover(report, now);
    // Stamped before the callback runs, so a failed try also waits out the gap, and a
    // ForceDiscovery arriving during the callback clears the stamp again and takes effect on the
    // next pass.
    if (due) last_discovery_ = now;
  }
  if (due) {
    auto answer = discover_observed_(ctx);
    std::lock_guard lock(discovery_mu_);
    bool moved = false;
    if (!answer) {
      out.err = base::Wrapf(answer.error(), "find the address this device is seen at: {}",
                            answer.error());
    } else {
      // An empty answer (every server failed or was skipped) says nothing
      // about where this device is: what was found before stands.
      if (!answer->empty()) {
        // Judged anew on each answer that is not empty, so one with IPv4 endpoints alone withdraws
        // an earlier proof.
        v6_proven_ = std::any_of(answer->begin(), answer->end(), IsV6Endpoint);
        v6_proven_at_ = now;
        moved = !SameEndpoints(*answer, discovered_);
        if (moved) discovered_ = *answer;
      }
      if (moved || discovery_gap_ <= base::Duration::zero()) {
        discovery_gap_ = active_interval_;
      } else {
        // With an active interval of 30 s and a heartbeat of 300 s, looks that find nothing new
        // space out as 60, 120, 240 and then 300 s. A failed callback leaves the gap as it was.
        discovery_gap_ = std::min(discovery_gap_ * 2, heartbeat_interval_);
      }
    }
  }
  // With nothing ever found there is no opinion either: the published
  // addresses are kept rather than replaced by an empty list.
  if (discovered_.empty()) return out;
  out.observed = discovered_;
  // Compared with the published document, not with the previous answer, so addresses whose write
  // failed are still offered on later passes that do not look again.
  out.differ = !SameEndpoints(discovered_, own.endpoints.observed);
  return out;
}

// Compares what this device knows of itself with its published document and writes only when
// something differs or the heartbeat is due. For most ports zero means no opinion and keeps the
// published value, but a client-only device clears its backend port, keeper port and keeper URL.
base::Status Syncer::keepOwnFileCurrent(const base::Context& ctx, const Device& own,
                                        const std::vector<std::string>& observed,
                                        bool observed_moved, base::WallTime now) {
  std::vector<int> ingress;
  {
    std::lock_guard lock(ingress_mu_);
    ingress = ingress_ports_;
  }
  ingress = SortedUnique(std::move(ingress));

  // No callback means no opinion on the local addresses, while an empty list from the callback is
  // an answer and replaces what is published.
  const std::optional<std::vector<std::string>> lan =
      listen_endpoints_ ? std::optional(listen_endpoints_()) : std::nullopt;
  const bool lan_moved = lan && !SameEndpoints(*lan, own.endpoints.lan);
  const int backend = client_only_ ? 0 : backend_port_;
  const bool backend_moved = client_only_ ? own.backend_port != 0
                                          : backend_port_ != 0 && backend_port_ != own.backend_port;
  const bool front_moved = front_door_port_ != 0 && front_door_port_ != own.front_door_port;
  const int keeper = client_only_ ? 0 : keeper_port_;
  const bool keeper_moved =
      client_only_ ? own.keeper_port != 0 : keeper_port_ != 0 && keeper_port_ != own.keeper_port;
  const std::string keeper_url = client_only_ ? std::string() : keeper_url_;
  const bool keeper_url_moved = client_only_
                                    ? !own.keeper_url.empty()
                                    : !keeper_url_.empty() && keeper_url_ != own.keeper_url;
  const bool ingress_moved = ingress != SortedUnique(own.ingress_ports);
  const bool lan_door_moved = lan_door_port_ != 0 && lan_door_port_ != own.lan_door_port;
  const bool build_moved = daemon_build_ != own.daemon_build;
  const bool is_authority = !last_self_id_.empty() && last_authority_id_ == last_self_id_;
  // A device that is not the authority must publish no roster, so rows left from an earlier
  // authority role count as a change and are cleared.
  const bool roster_moved =
      is_authority ? !SameRoster(roster_, own.admitted) : !own.admitted.empty();

  const bool moved = lan_moved || observed_moved || backend_moved || front_moved || keeper_moved ||
                     keeper_url_moved || ingress_moved || lan_door_moved || build_moved ||
                     roster_moved;
  if (!moved && now - own.last_seen < heartbeat_interval_) return base::Ok();

  const std::vector<AdmittedDevice> roster = is_authority ? roster_ : std::vector<AdmittedDevice>{};
  // Sets just the fields that moved, so a plain heartbeat touches last_seen and leaves
  // endpoints.updated_at alone.
  auto change = [&](Device& d) {
    if (lan_moved) d.endpoints.lan = *lan;
    if (observed_moved) d.endpoints.observed = observed;
    if (lan_moved || observed_moved) d.endpoints.updated_at = now;
    if (backend_moved) d.backend_port = backend;
    if (front_moved) d.front_door_port = front_door_port_;
    if (keeper_moved) d.keeper_port = keeper;
    if (keeper_url_moved) d.keeper_url = keeper_url;
    if (ingress_moved) d.ingress_ports = ingress;
    if (lan_door_moved) d.lan_door_port = lan_door_port_;
    if (build_moved) d.daemon_build = daemon_build_;
    if (roster_moved) d.admitted = roster;
    d.last_seen = now;
  };
  // The write works on a copy, and the held membership takes over only self and self_sha once it
  // has succeeded; a failure leaves the old state for the next pass to compare with.
  Membership changed = *membership_->Load();
  if (auto written = UpdateOwnFile(ctx, *store_, changed, change, own); !written) {
    return base::Fail(
        base::Wrapf(written.error(), "keep this device's own file current: {}", written.error()));
  }
  membership_->Update([&](Membership& m) {
    m.self = changed.self;
    m.self_sha = changed.self_sha;
  });
  return base::Ok();
}

bool Syncer::v6Proven() {
  std::lock_guard lock(discovery_mu_);
  return v6_proven_;
}

void Syncer::ForceDiscovery() {
  const base::WallTime now = clock_->WallNow();
  std::lock_guard lock(discovery_mu_);
  last_discovery_.reset();
  // Zero marks a forced look: discover then restarts the gap at the active interval instead of
  // doubling it.
  discovery_gap_ = base::Duration::zero();
  if (!v6_proven_at_ || now - *v6_proven_at_ >= kV6ProofGrace) v6_proven_ = false;
}

// Unlike ForceDiscovery, drops the IPv6 proof whatever its age, since it belonged to the old path.
// The lock is taken after that call because ForceDiscovery locks the same mutex.
void Syncer::PathChanged() {
  ForceDiscovery();
  std::lock_guard lock(discovery_mu_);
  v6_proven_ = false;
}

// Replaces the whole list and writes nothing itself; the next pass that reaches keepOwnFileCurrent
// publishes it, and an empty list clears the published ports.
void Syncer::SetIngressPorts(std::vector<int> ports) {
  std::lock_guard lock(ingress_mu_);
  ingress_ports_ = std::move(ports);
}

}  // namespace syncer
