// One peer's lane facts for status, and the finding raised when a peer on
// the same network has ridden the overlay too long.
#include <chrono>

#include <fmt/format.h>

#include "lanlane/lane.h"

namespace lanlane {

inline constexpr std::string_view kTierSameNetwork = "same-network";

// Holds mu_ from lookup to finding, so the lane, counters and riding clock come from one moment.
// Two clocks are read: wall time selects the ring's seconds, steady time measures how long the
// overlay was ridden. An id without stored state still gets a record, on the overlay.
PeerLane Lane::Status(std::string_view device_id, std::string_view tier, bool online) {
  std::lock_guard lk(mu_);
  const base::SteadyTime now = clock().Now();
  const base::WallTime wall = clock().WallNow();
  const std::string id(device_id);
  auto p = peers_.find(id);
  const Peer* peer = p == peers_.end() ? nullptr : &p->second;

  PeerLane rec;
  rec.Lane = "overlay";
  if (peer) rec.PeerBuild = peer->Build;
  if (auto s = state_.find(id); s != state_.end()) {
    const PeerState& st = s->second;
    rec.LANBytes = st.lan->load();
    rec.OverlayBytes = st.overlay->load();
    rec.Reason = st.reason;
    if (st.door) rec.Door = st.door->String();
    rec.LANRateMbitS = st.lanRing->rate(wall);
    rec.OverlayRateMbitS = st.overlayRing->rate(wall);
    rec.LANPeakMbitS = st.lanRing->peak(wall);
    rec.OverlayPeakMbitS = st.overlayRing->peak(wall);
    if (Enabled() && st.good) {
      rec.Lane = "lan";
      rec.Reason.clear();
    }
  }
  // The switched-off text replaces whatever reason was stored. The no-door text replaces it only
  // for a known peer with port 0; otherwise the stored reason stands.
  if (!Enabled()) {
    rec.Reason = std::string(kReasonOff);
  } else if (rec.Lane != "lan" && peer && peer->DoorPort == 0) {
    rec.Reason = noDoorReason(peer);
  }
  rec.Finding = finding(id, rec, tier, online, now);
  return rec;
}

// Runs under the lock Status took and changes state: each status call may reset overlaySince, but
// nothing here ever starts it.
std::string Lane::finding(const std::string& id, const PeerLane& rec, std::string_view tier,
                          bool online, base::SteadyTime now) {
  PeerState& st = stateOf(id);
  // tierSeen keeps the first reading from counting as a tier change, which would drop a clock
  // already running.
  if (st.tierSeen && st.tier != tier) st.overlaySince.reset();
  st.tier = std::string(tier);
  st.tierSeen = true;
  if (!Enabled() || !online || rec.Lane == "lan") {
    st.overlaySince.reset();
    return "";
  }
  if (st.overlaySince && tier == kTierSameNetwork && now - *st.overlaySince >= kFindingAfter) {
    const auto mins = std::chrono::duration_cast<std::chrono::minutes>(now - *st.overlaySince);
    return fmt::format("same LAN, riding the overlay for {} min — {}", mins.count(),
                       rec.Reason.empty() ? std::string("the LAN door was not tried") : rec.Reason);
  }
  return "";
}

}  // namespace lanlane
