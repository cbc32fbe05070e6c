// The membership commands: leave, revoke, rename, rotate, the network's
// three switches and invites. Each runs as a command on the supervising
// task.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "control/command_api.h"
#include "daemon/daemon.h"
#include "daemon/saved_networks.h"
#include "documents/switches.h"
#include "hosted/client.h"
#include "keystore/keystore.h"
#include "lanlane/lane.h"
#include "membership/transitions.h"
#include "syncer/syncer.h"

namespace dovand {
namespace {

// Changes who and what belongs to a network, then brings the running daemon in line. Revoke,
// rename and rotate can fall back on an account client made from the token, while the three
// switches share WriteSwitch and need the authority itself. After a successful write these
// commands call reconcileNow. Leaving works the other way: it takes the overlay down if the
// network is active, removes the slot's directory and then forgets its secrets. mu_ is held just
// to copy or clear fields, not across that work.
base::Error Forbidden(std::string_view rest) {
  return base::Wrapf(control::ErrForbidden, "{}: {}", control::ErrForbidden, rest);
}

base::Error NoSuchSlot(std::string_view id) {
  // The sentinel goes in twice: as the cause a caller can test for, and as the opening words of
  // the message.
  return base::Wrapf(store::ErrNotFound, "{}: no saved network is called {}", store::ErrNotFound,
                     id);
}

// Removes a slot's directory; the error names what failed.
base::Status RemoveSlotDir(const std::filesystem::path& dir) {
  std::error_code ec;
  // This overload reports through ec instead of throwing a filesystem error. A directory that is
  // already gone is not an error, so this step can be repeated.
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    return base::Failf("remove this network from the station: remove {}: {}", dir.string(),
                       ec.message());
  }
  return base::Ok();
}

}  // namespace

void Daemon::denyLocally(const std::string& device_id) {
  std::shared_ptr<syncer::Syncer> s;
  {
    std::lock_guard lock(mu_);
    s = syncer_;
  }
  // Without a syncer there is nowhere to write the denial, and the revocation stands without it.
  if (!s) return;
  if (auto st = s->Deny(device_id, "revoke"); !st)
    logf(fmt::format("revoke {}: the local denial was not written: {}", device_id, st.error()));
}

void Daemon::reconcileNow(const base::Context& ctx) {
  std::shared_ptr<syncer::Syncer> s;
  {
    std::lock_guard lock(mu_);
    s = syncer_;
  }
  if (s) {
    syncer::SyncOutcome out = s->SyncOnce(ctx);
    // Logged and not returned: the write before it has already succeeded, and a failed pass must
    // not make the command look failed.
    if (out.err) logf(fmt::format("reconcile after a write: {}", out.err));
  }
  // Runs with or without a syncer, and after the pass, so it follows whatever the pass changed.
  publishRole();
}

base::Status Daemon::leave(const base::Context& ctx, const std::string& network) {
  const std::string active = activeSlotID();
  // An empty name means the active network. Naming another saved network takes the path further
  // down, which leaves the overlay and the daemon's state alone.
  if (network.empty() || network == active) {
    if (currentState() == kStateUnenrolled || active.empty()) {
      return base::Fail(base::Wrapf(control::ErrNotEnrolled, "{}: there is no network to leave",
                                    control::ErrNotEnrolled));
    }
    // Sent before the overlay stops and while the slot's directory still exists.
    signalGroupLeave(ctx, active, true);
    stopOverlay();
    std::shared_ptr<keystore::Store> ks;
    std::string device_id;
    {
      std::lock_guard lock(mu_);
      // Copied now because both fields are cleared below.
      ks = ks_;
      device_id = device_id_;
    }
    // The directory goes first: secrets are forgotten only once nothing
    // could bring the network back without them. A failure leaves the
    // overlay down, and the state says so.
    if (auto st = RemoveSlotDir(SlotDir(opts_.DataDir, active)); !st) {
      setState(kStateUnenrolled);
      return st;
    }
    if (ks) {
      // A failure here is logged only: the directory is already gone, so the network has been left
      // either way.
      if (auto forgot = ForgetSlotSecrets(opts_.DataDir, active, *ks, device_id); !forgot)
        logf(fmt::format("leave: forget {}'s secrets: {}", device_id, forgot.error()));
    }
    if (auto st = SetActiveSlot(opts_.DataDir, ""); !st) {
      setState(kStateUnenrolled);
      return st;
    }
    {
      // The three fields change in one locked step, so a reader holding mu_ does not see the id of
      // one network with the key store of another.
      std::lock_guard lock(mu_);
      active_slot_id_.clear();
      device_id_.clear();
      ks_.reset();
    }
    setState(kStateUnenrolled);
    logf("left the network; this station holds no active network");
    return base::Ok();
  }

  auto slots = ListSlots(opts_.DataDir);
  if (!slots) return base::Fail(slots.error());
  // The name must pass IsSlotID and be in the list before it becomes a path, because that path is
  // removed with everything under it.
  if (!IsSlotID(network) || std::find(slots->begin(), slots->end(), network) == slots->end())
    return base::Fail(NoSuchSlot(network));
  signalGroupLeave(ctx, network, true);
  const std::filesystem::path dir = SlotDir(opts_.DataDir, network);
  // The device id and key store are read from inside the directory, so this has to come before its
  // removal. If the id cannot be read, ks stays null: the directory still goes, and the secrets
  // step is skipped.
  auto device_id = ReadDeviceID(dir / kDeviceIDFileName);
  std::shared_ptr<keystore::Store> ks;
  if (device_id) ks = keystore::Open(dir / kKeysDirName);
  if (auto st = RemoveSlotDir(dir); !st) return st;
  if (ks) {
    if (auto forgot = ForgetSlotSecrets(opts_.DataDir, network, *ks, *device_id); !forgot)
      logf(fmt::format("leave: forget {}'s secrets: {}", *device_id, forgot.error()));
  }
  logf(fmt::format("removed the saved network {}", network));
  return base::Ok();
}

base::Status Daemon::revoke(const base::Context& ctx, const std::string& device_id,
                            const std::string& token) {
  auto e = enrolled();
  if (!e) return base::Fail(e.error());
  // Refused before any write, whatever role this device holds and whether or not a token was
  // given.
  if (device_id == DeviceID()) {
    return base::Fail(
        Forbidden("a device cannot revoke itself; use another device to remove this one"));
  }
  // One snapshot serves the whole command, so the role check and the write see the same
  // membership.
  const auto m = e->member->Load();
  const std::string self = m->self.device_id;
  if (m->HoldsAuthority()) {
    if (auto st = membership::Revoke(ctx, *e->store, *m, device_id); !st) {
      // Any failure of the authority's own write may be retried through the account, but not
      // without a token; then the first error is the answer.
      if (token.empty()) return st;
      auto admin = accountAdminClient(*m, e->store, token, "revoke a device");
      // If the account client cannot be made, the caller still gets the error of the write itself.
      // Once the client exists, its own failure is what is returned.
      if (!admin) return st;
      if (auto st2 = membership::RevokeByAccount(ctx, **admin, self, device_id); !st2) return st2;
    }
  } else {
    // Without the authority the account is the one way in, so here the client's error is returned
    // directly.
    auto admin = accountAdminClient(*m, e->store, token, "revoke a device");
    if (!admin) return base::Fail(admin.error());
    if (auto st = membership::RevokeByAccount(ctx, **admin, self, device_id); !st) return st;
  }
  // Denied here before the sync, so the denial does not depend on that pass succeeding.
  denyLocally(device_id);
  reconcileNow(ctx);
  return base::Ok();
}

base::Status Daemon::rename(const base::Context& ctx, const std::string& device_id,
                            const std::string& raw_name, const std::string& token) {
  auto e = enrolled();
  if (!e) return base::Fail(e.error());
  // Trimmed once up front, so both routes write the same name.
  const std::string name(base::TrimSpace(raw_name));
  const auto m = e->member->Load();
  if (m->HoldsAuthority()) {
    // The same fallback order as in revoke: own write, then the account if there is a token, with
    // the first error kept when no client can be made.
    if (auto st = membership::Rename(ctx, *e->store, *m, device_id, name); !st) {
      if (token.empty()) return st;
      auto admin = accountAdminClient(*m, e->store, token, "rename a device");
      if (!admin) return st;
      if (auto st2 = membership::RenameByAccount(ctx, **admin, device_id, name); !st2) return st2;
    }
  } else {
    auto admin = accountAdminClient(*m, e->store, token, "rename a device");
    if (!admin) return base::Fail(admin.error());
    if (auto st = membership::RenameByAccount(ctx, **admin, device_id, name); !st) return st;
  }
  reconcileNow(ctx);
  return base::Ok();
}

base::Status Daemon::rotate(const base::Context& ctx, const std::string& token) {
  auto e = enrolled();
  if (!e) return base::Fail(e.error());
  // A working copy. The shared membership is replaced only after a rotation succeeds, so a failure
  // leaves it as it was.
  membership::Membership m = *e->member->Load();
  // Tried without asking HoldsAuthority first, unlike revoke and rename; a refusal shows up as an
  // error and leads to the account route.
  base::Status st = membership::Rotate(ctx, *e->store, m);
  if (!st) {
    if (token.empty()) return st;
    auto admin = accountAdminClient(m, e->store, token, "move the network's hub");
    if (!admin) return st;
    // Starts again from the shared membership, dropping anything the failed attempt left in the
    // copy.
    m = *e->member->Load();
    if (auto st2 = membership::Rotate(ctx, **admin, m); !st2) return st2;
  }
  e->member->Store(std::move(m));
  reconcileNow(ctx);
  return base::Ok();
}

namespace {

// The shared form of the three switches: only the authority, one retry on
// a conflict, the document replaced in the membership.
base::Result<documents::Network> WriteSwitch(
    const base::Context& ctx, const membership::SharedMembership& member, store::Store& store,
    std::string_view what,
    const std::function<base::Result<documents::Network>(const base::Context&, store::Store&)>&
        write) {
  const auto m = member.Load();
  // There is no account route for the switches; a token could not help here.
  if (!m->HoldsAuthority()) {
    return base::Fail(Forbidden(fmt::format(
        "only the network's authority may {}, and this device is a {}", what, m->self.role)));
  }
  auto doc = write(ctx, store);
  // The whole write runs a second time, so it must bear being repeated. Other errors, and a second
  // conflict, go back to the caller.
  if (!doc && base::Is(doc.error(), store::ErrConflict)) doc = write(ctx, store);
  return doc;
}

}  // namespace

base::Result<control::LANLanePayload> Daemon::setLANLane(const base::Context& ctx, bool on) {
  auto e = enrolled();
  if (!e) return base::Fail(e.error());
  auto doc = WriteSwitch(ctx, *e->member, *e->store, "switch the LAN lane",
                         [on](const base::Context& c, store::Store& s) {
                           return documents::SetNetworkLANLane(c, s, on);
                         });
  if (!doc) return base::Fail(doc.error());
  // Update replaces just the network document and keeps the other fields of the membership.
  e->member->Update([&](membership::Membership& m) { m.network = *doc; });
  std::shared_ptr<lanlane::Lane> lane;
  {
    std::lock_guard lock(mu_);
    lane = lane_;
  }
  // Follows the document that was written, not the requested flag, and takes effect before the
  // sync pass. The payload reports the same value.
  if (lane) lane->SetEnabled(doc->LANLaneEnabled());
  reconcileNow(ctx);
  return control::LANLanePayload{.Enabled = doc->LANLaneEnabled()};
}

base::Result<control::RelayPayload> Daemon::setRelay(const base::Context& ctx, bool on) {
  auto e = enrolled();
  if (!e) return base::Fail(e.error());
  auto doc = WriteSwitch(ctx, *e->member, *e->store, "switch the relay",
                         [on](const base::Context& c, store::Store& s) {
                           return documents::SetNetworkRelay(c, s, on);
                         });
  if (!doc) return base::Fail(doc.error());
  e->member->Update([&](membership::Membership& m) { m.network = *doc; });
  reconcileNow(ctx);
  // "keeper" when the document leaves the choice to the keeper, "record" when it states its own.
  return control::RelayPayload{.Enabled = doc->RelayEnabled(),
                               .From = doc->RelayFollowsKeeper() ? "keeper" : "record"};
}

base::Result<control::NetworkPurposePayload> Daemon::setNetworkPurpose(const base::Context& ctx,
                                                                       const std::string& purpose) {
  auto e = enrolled();
  if (!e) return base::Fail(e.error());
  auto doc = WriteSwitch(ctx, *e->member, *e->store, "say what the network is for",
                         [&purpose](const base::Context& c, store::Store& s) {
                           return documents::SetNetworkPurpose(c, s, purpose);
                         });
  if (!doc) return base::Fail(doc.error());
  e->member->Update([&](membership::Membership& m) { m.network = *doc; });
  reconcileNow(ctx);
  return control::NetworkPurposePayload{.Purpose = doc->purpose};
}

base::Result<control::InvitePayload> Daemon::invite(const base::Context& ctx,
                                                    const std::string& token) {
  auto e = enrolled();
  if (!e) return base::Fail(e.error());
  // The store's concrete type tells whether the network is hosted; a null result means it is not.
  auto hc = std::dynamic_pointer_cast<hosted::HostedClient>(e->store);
  if (!hc) {
    return base::Fail(
        Forbidden("invites are a hosted-network feature; on the GitHub lane devices join with the "
                  "repository token"));
  }
  const auto m = e->member->Load();
  // The authority mints with its own client. Another device needs an account client for the
  // minting, while the payload's URL and network id still come from hc.
  std::shared_ptr<hosted::HostedClient> minter = hc;
  if (!m->HoldsAuthority()) {
    auto admin = accountAdminClient(*m, e->store, token, "invite a device");
    if (!admin) return base::Fail(admin.error());
    minter = *admin;
  }
  auto inv = minter->MintInvite(ctx);
  if (!inv) return base::Fail(inv.error());
  return control::InvitePayload{.WorkerURL = hc->BaseURL(),
                                .NetworkID = hc->NetworkID(),
                                .Invite = inv->invite,
                                .ExpiresAt = base::FormatRFC3339Local(inv->expires_at)};
}

}  // namespace dovand
