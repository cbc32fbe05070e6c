// Classifying peers into path tiers, the move log and the status sentence.
#include "syncer/tiers.h"

#include <fmt/format.h>

#include <unordered_map>

#include "base/ip.h"
#include "base/text.h"
#include "bindstack/addresses.h"

namespace syncer {

using documents::Device;

namespace {

// Stands in for a missing document, so that such a peer runs through the same code with an empty
// name and a zero heartbeat, which leads to peer-offline.
const Device kNoDocument{};

// The peer wrote to its document after the run began: it is alive and
// trying, so the silence is the path's fault.
bool WroteDuring(const Device& doc, base::WallTime since) {
  // Either a heartbeat or an endpoint update is enough. The comparison is strict, so a write at
  // the very moment the run began does not count.
  return doc.last_seen > since || doc.endpoints.updated_at > since;
}

// The offline check comes first and wins over any poll count. The run must already include the
// current pass, or cannot-punch would appear one pass late.
std::string_view ReasonOf(const Device& doc, const Silence& run, base::WallTime now) {
  // A missing document or a heartbeat never set counts as older than the
  // window.
  if (base::IsZeroTime(doc.last_seen) || now - doc.last_seen > kAbandonedAfter) {
    return kReasonPeerOffline;
  }
  if (run.polls >= kPollsBeforeCannotPunch && WroteDuring(doc, run.since)) {
    return kReasonCannotPunch;
  }
  return kReasonConnecting;
}

}  // namespace

bool HandshakeFresh(base::WallTime handshake, base::WallTime now) {
  // The zero check keeps an unset handshake from being read as a time. A handshake later than now
  // has a negative age and so counts as fresh.
  return !base::IsZeroTime(handshake) && now - handshake <= kHandshakeWindow;
}

bool IsRelayEndpoint(std::string_view text) {
  auto parsed = base::AddrPort::Parse(text);
  return parsed && bindstack::RelayEndpointPrefix().Contains(parsed->ip());
}

std::string Span(base::Duration d) {
  // Without this, minus 5 minutes would print with a minus sign.
  if (d < base::Duration::zero()) d = base::Duration::zero();
  const auto days = std::chrono::duration_cast<std::chrono::hours>(d).count() / 24;
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(d).count() % 24;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count() % 60;
  // Days are tested before the zero-hours case, so 48 h gives "2d 0h" and does not fall into the
  // minutes-only form.
  if (days >= 1) return fmt::format("{}d {}h", days, hours);
  if (hours == 0) return fmt::format("{}m", minutes);
  return fmt::format("{}h {}m", hours, minutes);
}

std::string PeerTier::Words(base::WallTime now) const {
  std::string out = fmt::format("{}: {}", name.empty() ? device_id : name, tier);
  if (!reason.empty()) out += fmt::format(" ({})", reason);
  if (!base::IsZeroTime(down_since)) {
    out += fmt::format(", down since {} ({})", base::FormatRFC3339(down_since),
                       Span(now - down_since));
  }
  // The last connection and heartbeat explain an outage, so the other tiers leave them out even
  // when they are set.
  if (tier == kTierUnreachable) {
    if (base::IsZeroTime(last_connected)) {
      out += ", never connected";
    } else {
      out += fmt::format(", last connected {}", base::FormatRFC3339(last_connected));
    }
    if (!base::IsZeroTime(last_seen)) {
      out += fmt::format(", its heartbeat {} ago", Span(now - last_seen));
    }
  }
  return out;
}

TierResult TiersFrom(const std::vector<engine::PeerState>& states,
                     const std::vector<Device>& devices, const Sightings& sightings,
                     const Silences& silences, base::WallTime now, const ActiveSet& active,
                     const Leases& leases, const ActiveSet& on_demand) {
  // Keys and pointers refer into devices, which outlives this map, so no document is copied. If
  // two documents share an id, the first one is kept.
  std::unordered_map<std::string_view, const Device*> by_id;
  by_id.reserve(devices.size());
  for (const Device& d : devices) by_id.emplace(d.device_id, &d);

  // The silence runs start empty and only the unreachable branch adds to them, so a peer that is
  // idle, connected or gone from the states loses its run. Callers pass the returned runs to the
  // next call.
  TierResult out;
  out.tiers.reserve(states.size());
  for (const engine::PeerState& state : states) {
    auto found = by_id.find(state.DeviceID);
    const Device& doc = found == by_id.end() ? kNoDocument : *found->second;
    PeerTier t{.device_id = state.DeviceID,
               .name = doc.name,
               .last_seen = doc.last_seen,
               .last_connected = state.LastHandshake};
    if (on_demand.contains(state.DeviceID)) {
      t.on_demand = true;
      // The lease is noted before the idle check, so an idle record can still carry a lease end.
      if (auto lease = leases.find(state.DeviceID); lease != leases.end()) {
        t.lease_until = lease->second;
      }
      // Idle is decided before the handshake is looked at, so an unneeded peer never starts a
      // silence run.
      if (!active.contains(state.DeviceID)) {
        t.tier = kTierIdle;
        out.tiers.push_back(std::move(t));
        continue;
      }
    }
    if (HandshakeFresh(state.LastHandshake, now)) {
      auto sighting = sightings.find(state.DeviceID);
      // The relay test goes first, so a sighting that equals a relay endpoint cannot turn the peer
      // into same-network.
      if (IsRelayEndpoint(state.Endpoint)) {
        t.tier = kTierRelay;
      } else if (!state.Endpoint.empty() && sighting != sightings.end() &&
                 sighting->second == state.Endpoint) {
        t.tier = kTierSameNetwork;
      } else {
        t.tier = kTierDirect;
      }
      out.tiers.push_back(std::move(t));
      continue;
    }
    Silence run;
    if (auto prev = silences.find(state.DeviceID); prev != silences.end()) run = prev->second;
    ++run.polls;
    // A zero start marks a new run. Only then are the start and the lost flag set; later passes
    // just raise the count, which keeps down_since steady.
    if (base::IsZeroTime(run.since)) {
      run.since = now;
      run.lost = !base::IsZeroTime(state.LastHandshake);
    }
    out.silences[state.DeviceID] = run;
    t.tier = kTierUnreachable;
    t.down_since = run.since;
    t.reason = ReasonOf(doc, run, now);
    out.tiers.push_back(std::move(t));
  }
  return out;
}

void LogTierMoves(const std::vector<PeerTier>& prev, const std::vector<PeerTier>& next,
                  const logsink::LogFunc& logf) {
  if (!logf) return;
  std::unordered_map<std::string_view, const PeerTier*> before;
  before.reserve(prev.size());
  // Holds views and pointers into prev, valid for this call. Of records with the same id the first
  // counts.
  for (const PeerTier& t : prev) before.emplace(t.device_id, &t);
  for (const PeerTier& t : next) {
    auto it = before.find(t.device_id);
    if (it == before.end()) continue;
    const std::string& old_tier = it->second->tier;
    // Only tiers are compared, so an unreachable peer whose reason changes is not logged again.
    if (old_tier == t.tier || old_tier == kTierIdle || t.tier == kTierIdle) continue;
    if (!t.reason.empty()) {
      logf(fmt::format("path: {} ({}) {} -> {} ({})", t.name, t.device_id, old_tier, t.tier,
                       t.reason));
    } else {
      logf(fmt::format("path: {} ({}) {} -> {}", t.name, t.device_id, old_tier, t.tier));
    }
  }
}

}  // namespace syncer
