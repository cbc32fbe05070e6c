// Daemon::dialPeer and its decisions: the session look-up, the refresh for
// a dial, the chain-dial choice and the diagnosis of a failed dial.
#include "daemon/peer_dial.h"

#include <fmt/format.h>

#include "base/text.h"
#include "daemon/chain_dial.h"
#include "daemon/daemon.h"
#include "lanlane/lane.h"
#include "syncer/syncer.h"

namespace dovand {
namespace {

// The LAN lane's tier word.
constexpr std::string_view kTierLANLane = "lan-lane";

}  // namespace

// The first row whose overlay address equals host as text decides; a host with no row gets both
// flags false. A zero handshake time means none has completed and is never live. The age limit is
// exclusive: 149 s is live, 150 s is not.
PeerSession PeerSessionIn(const std::vector<engine::PeerState>& states, std::string_view host,
                          base::WallTime now) {
  PeerSession s;
  for (const auto& st : states) {
    if (st.OverlayIP != host) continue;
    s.known = true;
    s.live = st.LastHandshake != base::WallTime{} && now - st.LastHandshake < kStaleSessionAfter;
    return s;
  }
  return s;
}

// With the 5 s span and a last refresh at second 100, a dial at 104 is refused, one at 105 is due,
// and one at 99 is due because the clock went back.
bool DialSyncDue(base::WallTime last, base::WallTime now) {
  // A wall clock set back below the last refresh would hold refreshes off
  // until it caught up: that counts as due.
  return last == base::WallTime{} || now < last || now - last >= kDialSyncCoalesce;
}

// Any other word, the empty one included, counts as down, so a new tier for a working tunnel has
// to be added here or OnDemandNotUp will send its dials through the chain.
bool TunnelUp(std::string_view tier) {
  return tier == syncer::kTierSameNetwork || tier == syncer::kTierDirect ||
         tier == syncer::kTierRelay || tier == kTierLANLane;
}

// A device without a tier row gives false, which leaves dialPeer on the overlay path.
bool OnDemandNotUp(const std::vector<syncer::PeerTier>& tiers, std::string_view device_id) {
  for (const auto& t : tiers) {
    if (t.device_id == device_id) return t.on_demand && !TunnelUp(t.tier);
  }
  return false;
}

std::string PeerDiagnosis(const base::Result<std::vector<engine::PeerState>>& states,
                          std::string_view host, base::WallTime now) {
  if (!states) return fmt::format("peer state unreadable: {}", states.error());
  for (const auto& st : *states) {
    if (st.OverlayIP != host) continue;
    std::string endpoint;
    // Candidates still being probed take precedence over a learned endpoint.
    if (!st.Candidates.empty()) {
      endpoint = "probing " + base::Join(st.Candidates, " ");
    } else {
      endpoint = st.Endpoint.empty() ? std::string("none learned") : st.Endpoint;
    }
    // Handled before the subtraction below, since an age counted from the zero time would be
    // meaningless.
    if (st.LastHandshake == base::WallTime{})
      return fmt::format("endpoint {}, no completed handshake since this daemon started", endpoint);
    auto ago = std::chrono::round<std::chrono::seconds>(now - st.LastHandshake);
    return fmt::format("endpoint {}, last handshake {} ago", endpoint, base::FormatDuration(ago));
  }
  return fmt::format("{} is not in the peer set", host);
}

std::string Daemon::peerDiagnosis(const std::shared_ptr<engine::Engine>& eng,
                                  std::string_view host) {
  return PeerDiagnosis(eng->PeerStates(), host, clock_.WallNow());
}

// Empty when the id is empty or has no tier row; dialPeer then returns the dial error without link
// words.
std::string Daemon::linkWords(std::string_view device_id) const {
  if (device_id.empty()) return "";
  for (const auto& t : currentTiers())
    if (t.device_id == device_id) return t.Words(clock_.WallNow());
  return "";
}

// Refreshes the membership on behalf of dialPeer and returns nothing: a failure is only logged,
// and the caller reads the peers again to see what changed.
void Daemon::syncForDial(const base::Context& ctx) {
  std::shared_ptr<syncer::Syncer> s;
  {
    std::lock_guard lock(mu_);
    const base::WallTime now = clock_.WallNow();
    if (!syncer_ || !DialSyncDue(last_dial_sync_, now)) return;
    // Stamped before the refresh runs: a failed one holds off the next too.
    last_dial_sync_ = now;
    // The shared pointer is copied under the lock and used after it, so the refresh runs without
    // holding mu_ and the syncer stays alive meanwhile.
    s = syncer_;
  }
  auto [limited, cancel] = base::WithTimeout(ctx, kDialSyncBudget);
  auto st = submit(limited, [this, s](const base::Context& run) -> base::Status {
    syncer::SyncOutcome out = s->SyncOnce(run);
    // Runs before the outcome is checked, so the role is published after a failed refresh too.
    publishRole();
    if (out.err) return base::Fail(out.err);
    return base::Ok();
  });
  cancel();
  if (!st) logf(fmt::format("dial: poll for a fresh membership: {}", st.error()));
}

// Validates the target, looks up its session, refreshes the membership if that session is missing
// or stale, then picks the chain or the overlay. Only the overlay dial is counted by the LAN lane
// and gets link words on failure.
base::Result<std::shared_ptr<netio::Conn>> Daemon::dialPeer(const base::Context& ctx,
                                                            const std::string& host, int port) {
  std::shared_ptr<engine::Engine> eng;
  {
    std::lock_guard lock(mu_);
    eng = eng_;
  }
  if (!eng) return base::Failf("dovan is not running on this device");
  auto ip = base::IPAddr::Parse(host);
  if (!ip)
    return base::Fail(
        base::Wrapf(ip.error(), "overlay address {}: {}", base::Quote(host), ip.error()));
  // Checked before the cast to uint16_t below, which would wrap 70000 to 4464.
  if (port < 1 || port > 65535) return base::Failf("port {} is outside 1-65535", port);

  auto states = eng->PeerStates();
  if (!states) return base::Fail(base::Wrapf(states.error(), "read peers: {}", states.error()));
  PeerSession first = PeerSessionIn(*states, host, clock_.WallNow());
  bool known = first.known;
  if (!first.known || !first.live) {
    syncForDial(ctx);
    // The second look decides whether the host is a peer at all; the
    // first look's liveness stands.
    if (auto again = eng->PeerStates()) known = PeerSessionIn(*again, host, clock_.WallNow()).known;
  }
  // Still unknown after the refresh, or the refresh was held off by DialSyncDue: the overlay has
  // no route to this host, so the chain takes over.
  if (!known) return chainDial(ctx, eng, host, port);

  std::string device_id = eng->DeviceAt(*ip);
  if (!device_id.empty()) {
    frontdoor::Peer row;
    row.DeviceID = device_id;
    // Signals demand for the device before the tier check, so an on-demand tunnel is asked for
    // even when this dial goes through the chain.
    routedTo(row);
    // A live handshake outranks the tier table, so a row that lags behind cannot divert a dial
    // from a working session.
    if (!first.live && OnDemandNotUp(currentTiers(), device_id))
      return chainDial(ctx, eng, host, port);
  }

  auto [dial_ctx, cancel] = base::WithTimeout(ctx, kDialTimeout);
  auto conn = eng->DialPeer(dial_ctx, base::AddrPort(*ip, static_cast<uint16_t>(port)).String());
  cancel();
  if (conn) {
    std::shared_ptr<lanlane::Lane> lane;
    {
      std::lock_guard lock(mu_);
      lane = lane_;
    }
    // Looked up again because the dial may have taken up to kDialTimeout, and the peer set can
    // change in that time.
    device_id = eng->DeviceAt(*ip);
    if (lane && !device_id.empty()) return lane->Count(device_id, *conn);
    return conn;
  }
  // The full diagnosis goes to the log; the caller gets the dial error and, if there is a tier
  // row, its words.
  logf(fmt::format("dial {}:{}: {} ({})", host, port, conn.error(), peerDiagnosis(eng, host)));
  const std::string words = linkWords(eng->DeviceAt(*ip));
  if (words.empty()) return conn;
  return base::Fail(base::Wrapf(conn.error(), "{}; link {}", conn.error(), words));
}

}  // namespace dovand
