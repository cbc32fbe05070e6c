// Enrolment, switching the active saved network, following the account's
// network, and the account sign-in's way to act as the authority.
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "accounts/account_id.h"
#include "accounts/book_keeper.h"
#include "accounts/receipts.h"
#include "control/command_api.h"
#include "daemon/daemon.h"
#include "daemon/saved_networks.h"
#include "github/client.h"
#include "hosted/client.h"
#include "hosted/errors.h"
#include "http/url.h"
#include "keystore/keystore.h"
#include "membership/enroll.h"

namespace dovand {
namespace {

// Worker addresses are compared as plain strings throughout, so both sides go through here first:
// "x//" and "x" come out equal. An input of nothing but slashes comes back empty, which callers
// treat as no address given.
std::string TrimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The sentinel is both the wrapped cause and the start of the message, so the error keeps its kind
// while its text still reads whole.
base::Error Forbidden(std::string_view rest) {
  return base::Wrapf(control::ErrForbidden, "{}: {}", control::ErrForbidden, rest);
}
base::Error AlreadyEnrolled(std::string_view rest) {
  return base::Wrapf(control::ErrAlreadyEnrolled, "{}: {}", control::ErrAlreadyEnrolled, rest);
}
base::Error AlreadySaved() {
  return AlreadyEnrolled("this network is already saved on this station");
}

constexpr std::string_view kOnlyStandard =
    "the account sign-in only travels to the standard control plane";

// A sign-in never travels in the clear: https, or http to this machine.
bool SafeForSignIn(std::string_view address) {
  auto url = http::ParseURL(address);
  if (!url) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  std::string host = url->host;
  // Cuts a port off before the comparison: "localhost:8080" becomes "localhost" and "[::1]:8080"
  // becomes "[::1]". A bare "[::1]" ends in a bracket, so its last colon belongs to the address
  // and must stay. The match below is exact, so a longer name that merely begins with "localhost"
  // is refused.
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.back() != ']')
    host.resize(colon);
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

std::optional<http::Client> HTTPOf(const Options& opts) {
  if (opts.HTTPClient) return *opts.HTTPClient;
  return std::nullopt;
}

}  // namespace

// Decides whether an account token may be sent to this worker. The address must pass SafeForSignIn
// first, then equal one of the two built-in addresses, the configured one, or the keeper that
// resolveAccountKeeper last stored. A keeper outside the fixed ones is therefore accepted only
// after that lookup has run. The built-in addresses are compared as written, so they have to be
// kept without a trailing slash.
bool Daemon::accountWorkerPinned(std::string_view worker) const {
  const std::string w = TrimSlash(std::string(worker));
  if (w.empty() || !SafeForSignIn(w)) return false;
  if (w == kStandardControlPlaneURL || w == kRetiredControlPlaneURL) return true;
  if (!opts_.AccountWorkerURL.empty() && w == TrimSlash(opts_.AccountWorkerURL)) return true;
  std::lock_guard lock(mu_);
  return !account_keeper_.empty() && w == TrimSlash(account_keeper_);
}

base::Result<std::string> Daemon::resolveAccountKeeper(const base::Context& ctx,
                                                       const std::string& token) {
  // The request runs without mu_ held; the lock is taken only to store the answer, so a slow reply
  // does not block other users of the daemon's state.
  auto keeper = accounts::AccountBookKeeper(ctx, opts_.AccountsURL, token, HTTPOf(opts_));
  if (!keeper) return base::Fail(keeper.error());
  // An empty answer is a success meaning that no keeper is known. It does not erase an address
  // learned earlier, which accountWorkerPinned goes on accepting. The value is returned untrimmed,
  // so callers trim it themselves.
  if (!keeper->empty()) {
    std::lock_guard lock(mu_);
    account_keeper_ = *keeper;
  }
  return keeper;
}

base::Result<Daemon::Enrolled> Daemon::enrolled() const {
  std::lock_guard lock(mu_);
  // Both pointers are tested and handed out under one lock, so the caller works with one matching
  // pair. The state is consulted only when the pair is incomplete, to choose the wording of the
  // refusal.
  if (member_ && client_) return Enrolled{member_, client_};
  if (state_ == kStateRevoked)
    return base::Fail(Forbidden("this device has been revoked from its network"));
  return base::Fail(Forbidden("this device is not enrolled in a network yet"));
}

bool Daemon::slotSavedFor(const std::function<bool(const Account&)>& test) const {
  return !SlotWithAccount(opts_.DataDir, test, log_).empty();
}

// Undoes what enrollWith did to the slots and passes the caller's error through. A fresh slot,
// minted beside an already saved network, is deleted and the former one put back. Otherwise there
// is no saved network to return to: the adopted slot stays, and the next attempt reuses it because
// it still holds no account.
base::Status Daemon::enrollFailed(const std::string& prev_slot, const std::string& prev_device,
                                  std::shared_ptr<keystore::Store> prev_ks,
                                  const std::string& prev_state, bool fresh, base::Error err) {
  if (!fresh || prev_slot.empty()) {
    setState(kStateUnenrolled);
    return base::Fail(std::move(err));
  }
  std::error_code ec;
  // Must come before active_slot_id_ is restored below. Here activeSlotID() still names the
  // half-made slot; after the restore the same call would name the saved network and delete that.
  std::filesystem::remove_all(SlotDir(opts_.DataDir, activeSlotID()), ec);
  if (ec) logf(fmt::format("enroll: remove the half-made network: {}", ec.message()));
  {
    // Slot, device id and key store belong together, so they change in one locked step and no
    // reader holding the lock sees a mix of two networks.
    std::lock_guard lock(mu_);
    active_slot_id_ = prev_slot;
    device_id_ = prev_device;
    ks_ = std::move(prev_ks);
  }
  // The former state can simply be put back because enrollWith stops the running overlay only
  // after its last use of this path.
  setState(prev_state);
  return base::Fail(std::move(err));
}

// Picks or mints a slot, obtains a store and credential by the lane the request calls for, enrols,
// saves, and only then replaces the running overlay. The inherit argument names a slot whose
// identity is copied into the new one; it has an effect only when a fresh slot is minted beside a
// saved network.
base::Status Daemon::enrollWith(const base::Context& ctx, const std::string& inherit,
                                const control::EnrollRequest& req) {
  if (currentState() == kStateStarting)
    return base::Fail(AlreadyEnrolled("an enrollment is already in flight"));
  const bool hosted_lane = req.ControlPlane == control::kControlPlaneHosted;
  // When the request already names the network, a duplicate is refused before a slot is minted.
  // The other lanes learn the id from the worker's answer and check again there. Id and worker
  // must both match, so the same network at another address is not a duplicate, which is what lets
  // followAccount move an account.
  if (hosted_lane && !req.NetworkID.empty()) {
    std::string worker = TrimSlash(req.WorkerURL);
    if (worker.empty()) worker = kStandardControlPlaneURL;
    if (slotSavedFor([&](const Account& a) {
          return a.Hosted() && a.network_id == req.NetworkID && TrimSlash(a.worker_url) == worker;
        }))
      return base::Fail(AlreadySaved());
  }

  // Taken before adoptSlot replaces these values, because enrollFailed needs them to go back.
  std::string prev_slot, prev_device;
  std::shared_ptr<keystore::Store> prev_ks;
  {
    std::lock_guard lock(mu_);
    prev_slot = active_slot_id_;
    prev_device = device_id_;
    prev_ks = ks_;
  }
  const std::string prev_state = currentState();

  bool fresh = false;
  if (!prev_slot.empty()) {
    // A readable account record is what makes a slot a saved network. With one, the enrolment gets
    // a slot of its own; without one, the current slot is left over from an unfinished attempt and
    // is used again.
    fresh = LoadAccount(SlotDir(opts_.DataDir, prev_slot)).has_value();
    if (fresh) {
      auto slot = MintSlotID();
      if (!slot) return base::Fail(slot.error());
      if (!inherit.empty()) {
        if (auto st = InheritIdentity(opts_.DataDir, inherit, *slot); !st) return st;
      }
      // Adopted in memory only. The active mark on disk keeps naming the former network until the
      // new account is saved, so a restart in between comes back to the old one.
      if (auto st = adoptSlot(*slot); !st) return st;
    }
  } else {
    auto slot = MintSlotID();
    if (!slot) return base::Fail(slot.error());
    if (auto st = adoptSlot(*slot); !st) return st;
    // With no former slot there is nothing to fall back to, so the first slot is marked active on
    // disk at once.
    if (auto st = SetActiveSlot(opts_.DataDir, *slot); !st) return st;
  }
  // From here until the new account is saved, refusals have to leave through this lambda; a plain
  // return would keep the daemon on the half-made slot.
  auto fail = [&](base::Error err) {
    return enrollFailed(prev_slot, prev_device, prev_ks, prev_state, fresh, std::move(err));
  };

  std::string device_id, slot_id;
  std::shared_ptr<keystore::Store> ks;
  {
    // Read again because adoptSlot may have put another slot, device id and key store in place
    // since the copies above.
    std::lock_guard lock(mu_);
    device_id = device_id_;
    slot_id = active_slot_id_;
    ks = ks_;
  }
  const std::filesystem::path dir = SlotDir(opts_.DataDir, slot_id);
  const std::string device_name = req.DeviceName.empty() ? opts_.DeviceName : req.DeviceName;
  const std::string repo_name =
      req.RepoName.empty() ? std::string(membership::kDefaultRepoName) : req.RepoName;
  const auto http = HTTPOf(opts_);

  std::shared_ptr<store::Store> store;
  std::string credential, receipt;
  Account account;
  if (hosted_lane) {
    // The address in the request wins, then the account's keeper, then the standard one. The
    // keeper is looked up only for a token without a group, so a group join without an address
    // goes to the standard worker. The lookup also stores the keeper, which is why the pinned
    // check further down accepts it.
    std::string worker = TrimSlash(req.WorkerURL);
    if (worker.empty() && !req.AccountToken.empty() && req.GroupID.empty()) {
      auto keeper = resolveAccountKeeper(ctx, req.AccountToken);
      if (!keeper)
        return fail(
            base::Wrapf(keeper.error(), "find the account's book keeper: {}", keeper.error()));
      worker = TrimSlash(*keeper);
    }
    if (worker.empty()) worker = kStandardControlPlaneURL;
    std::string network_id = req.NetworkID;
    auto saved_here = [&](const std::string& id) {
      return slotSavedFor([&](const Account& a) {
        return a.Hosted() && a.network_id == id && TrimSlash(a.worker_url) == worker;
      });
    };
    // Four lanes in order of precedence: token with group, token alone, network id with invite,
    // and none of these, which founds a network. In both token lanes the id in the worker's answer
    // replaces any id in the request.
    if (!req.AccountToken.empty() && !req.GroupID.empty()) {
      // Has to stand before the join, since the join is what sends the account token to the
      // worker.
      if (!accountWorkerPinned(worker)) return fail(Forbidden(kOnlyStandard));
      auto joined =
          hosted::EnrollForGroup(ctx, worker, req.AccountToken, device_id, req.GroupID, http);
      if (!joined)
        return fail(base::Wrapf(joined.error(), "join this group's network: {}", joined.error()));
      if (saved_here(joined->network_id)) return fail(AlreadySaved());
      network_id = joined->network_id;
      credential = joined->credential;
    } else if (!req.AccountToken.empty()) {
      if (!accountWorkerPinned(worker)) return fail(Forbidden(kOnlyStandard));
      auto public_key = membership::PublicKeyFor(*ks, device_id);
      if (!public_key) return fail(public_key.error());
      // A grant is turned into a receipt before the first join. Failure is only logged, because
      // the worker may not ask for a receipt; the join then goes ahead with an empty one.
      if (!req.SigninGrant.empty()) {
        auto r = accounts::SignInReceipt(ctx, opts_.AccountsURL, req.AccountToken, req.SigninGrant,
                                         device_id, *public_key, http);
        if (r) {
          receipt = *r;
        } else {
          logf(fmt::format("the sign-in receipt could not be issued for this enrollment: {}",
                           r.error()));
        }
      }
      auto joined = hosted::EnrollForAccount(ctx, worker, req.AccountToken, device_id, *public_key,
                                             receipt, http);
      base::Error receipt_failure;
      // Without a grant the first join carries no receipt. If the worker insists on one, it is
      // requested with the sign-in alone and the join is repeated once. With a grant this is
      // skipped, as a receipt was already attempted above.
      if (!joined && base::Is(joined.error(), hosted::ErrSignInReceiptRequired) &&
          req.SigninGrant.empty()) {
        auto r = accounts::SignInReceipt(ctx, opts_.AccountsURL, req.AccountToken, "", device_id,
                                         *public_key, http);
        if (!r) {
          receipt_failure = r.error();
          logf(fmt::format("the sign-in receipt could not be bought with the account's sign-in: {}",
                           r.error()));
        } else {
          receipt = *r;
          joined = hosted::EnrollForAccount(ctx, worker, req.AccountToken, device_id, *public_key,
                                            receipt, http);
        }
      }
      if (!joined) {
        const base::Error& e = joined.error();
        // A missing receipt gets its own answers. If issuing it failed, both reasons appear in the
        // message; otherwise the error wraps ErrForbidden as well as the worker's error, so it can
        // be matched as either.
        if (base::Is(e, hosted::ErrSignInReceiptRequired)) {
          if (receipt_failure) {
            return fail(
                base::WrapAll({e}, fmt::format("{} (the sign-in receipt could not be issued: {})",
                                               e, receipt_failure)));
          }
          return fail(base::WrapAll({control::ErrForbidden, e},
                                    fmt::format("{}: {}", control::ErrForbidden, e)));
        }
        return fail(base::Wrapf(e, "join this account's network: {}", e));
      }
      if (saved_here(joined->network_id)) return fail(AlreadySaved());
      network_id = joined->network_id;
      credential = joined->credential;
    } else if (!network_id.empty()) {
      // No pinned check is needed in this lane: only the invite and the device id are sent, not an
      // account sign-in.
      auto cred = hosted::EnrollWithInvite(ctx, worker, network_id, req.Invite, device_id, http);
      if (!cred) {
        return fail(base::Wrapf(cred.error(), "trade the invite for this device's credential: {}",
                                cred.error()));
      }
      credential = *cred;
    } else {
      auto founded = hosted::FoundHostedNetwork(ctx, worker, http);
      if (!founded)
        return fail(base::Wrapf(founded.error(), "found a hosted network: {}", founded.error()));
      network_id = founded->network_id;
      credential = founded->authority_credential;
    }
    // The client works with the credential obtained above, and that same credential is saved
    // later. The account token itself is not stored by this function.
    auto hc = hosted::NewHostedClient(worker, network_id, credential, http);
    hc->WithAccountsURL(TrimSlash(opts_.AccountsURL));
    store = hc;
    // The group id is empty for an account's own network; followAccount relies on that to tell it
    // from a group's network.
    account = Account{.kind = std::string(kHostedKind),
                      .worker_url = worker,
                      .network_id = network_id,
                      .group_id = req.GroupID};
  } else {
    // This first client has neither owner nor repository and serves only to ask for the login. The
    // answer becomes the owner for the real client below.
    auto who = github::NewClient(opts_.BaseURL, req.Token, "", "", http);
    auto login = who->AuthenticatedLogin(ctx);
    if (!login) {
      return fail(base::Wrapf(login.error(), "find out whose account this token belongs to: {}",
                              login.error()));
    }
    if (slotSavedFor([&](const Account& a) {
          // An empty kind counts as GitHub because the record built below for this lane sets no
          // kind.
          return (a.kind.empty() || a.kind == control::kControlPlaneGitHub) && a.owner == *login &&
                 a.repo == repo_name;
        }))
      return fail(AlreadySaved());
    store = github::NewClient(opts_.BaseURL, req.Token, *login, repo_name, http);
    credential = req.Token;
    account = Account{.owner = *login, .repo = repo_name};
  }

  setState(kStateStarting);
  membership::EnrollConfig cfg{
      .device_id = device_id,
      .device_name = device_name,
      .platform = "darwin",
      .backend_port = static_cast<int>(opts_.BackendPort),
      .front_door_port = static_cast<int>(opts_.FrontDoorPort),
      .keeper_port = static_cast<int>(opts_.KeeperPort),
      .keeper_url = opts_.KeeperURL,
      .repo_name = repo_name,
      .data_dir = dir.string(),
      .purpose = req.Purpose,
      .sign_in_receipt = receipt,
      .clock = &clock_,
  };
  auto m = membership::Enroll(ctx, *store, *ks, cfg);
  if (!m) return fail(m.error());
  // The credential is stored before the account record. The record is what makes the slot count as
  // saved, so a stop between the two leaves a slot that is treated as unfinished, not a saved
  // network without its credential.
  if (auto st = ks->SaveToken(device_id, credential); !st) return fail(st.error());
  if (auto st = SaveAccount(dir, account); !st) return fail(st.error());
  if (fresh) {
    // Only now, with credential and account both saved, does the disk name the new slot as active.
    // The former network is signalled afterwards, while its overlay is still up, and its slot
    // stays saved.
    if (auto st = SetActiveSlot(opts_.DataDir, slot_id); !st) return fail(st.error());
    signalGroupLeave(ctx, prev_slot, false);
  }

  stopOverlay();
  auto member = std::make_shared<membership::SharedMembership>(std::move(*m));
  // A failure here does not go through fail, which could delete the slot: the enrolment is already
  // complete and saved, and only the overlay did not start.
  if (auto st = startOverlay(store, member, nullptr); !st) {
    setState(kStateUnenrolled);
    return st;
  }
  setState(kStateRunning);
  return base::Ok();
}

// Makes another saved network the active one without enrolling. Every refusal comes before the
// running overlay is touched, so a bad name leaves the current network up.
base::Status Daemon::activate(const base::Context& ctx, const std::string& network) {
  if (currentState() == kStateStarting)
    return base::Fail(AlreadyEnrolled("an enrollment is already in flight"));
  // An empty name skips this check; otherwise, with no active slot, it would equal the empty
  // active id and be reported as already active instead of not found.
  if (!network.empty() && network == activeSlotID())
    return base::Fail(AlreadyEnrolled("this is already the active network"));
  auto slots = ListSlots(opts_.DataDir);
  if (!slots) return base::Fail(slots.error());
  if (!IsSlotID(network) || std::find(slots->begin(), slots->end(), network) == slots->end()) {
    return base::Fail(base::Wrapf(store::ErrNotFound, "{}: no saved network is called {}",
                                  store::ErrNotFound, network));
  }
  // Has to run before adoptSlot, while activeSlotID() still names the network being left.
  signalGroupLeave(ctx, activeSlotID(), false);
  stopOverlay();
  setState(kStateUnenrolled);
  if (auto st = adoptSlot(network); !st) return st;
  if (auto st = SetActiveSlot(opts_.DataDir, network); !st) return st;
  // Called once the new slot is current both in memory and on disk.
  resume();
  return base::Ok();
}

// Compares the account's network with the saved slots and does the least that follows it: nothing,
// activate a saved slot, or enrol through enrollWith. A skip is a success whose Reason says why,
// not an error.
base::Result<control::FollowAccountResult> Daemon::followAccount(
    const base::Context& ctx, const control::FollowAccountRequest& req) {
  control::FollowAccountResult out;
  if (req.AccountToken.empty())
    return base::Fail(Forbidden("following the account needs the account's sign-in"));
  const std::string sub = accounts::TokenSub(req.AccountToken);
  if (sub.empty()) return base::Fail(Forbidden("the sign-in names no account"));
  // The id is derived from the token's subject alone, so saved slots can be matched before any
  // worker is asked to enrol.
  out.NetworkID = accounts::AccountNetworkID(sub);
  std::string target = TrimSlash(req.WorkerURL);
  std::string keeper;
  if (target.empty()) {
    auto k = resolveAccountKeeper(ctx, req.AccountToken);
    if (!k) {
      return base::Fail(base::Wrapf(k.error(), "find the account's book keeper: {}", k.error()));
    }
    keeper = TrimSlash(*k);
    target = keeper;
  }
  out.WorkerURL = target.empty() ? std::string(kStandardControlPlaneURL) : target;
  const std::string target_url = out.WorkerURL;
  // A grant alone implies a move only when the lookup above found a keeper. If the request named
  // the worker, or the account has none, keeper is empty and only an explicit Move counts.
  const bool move = req.Move || (!req.SigninGrant.empty() && !keeper.empty());

  auto slots = ListSlots(opts_.DataDir);
  if (!slots) return base::Fail(slots.error());
  bool saved = false;
  std::vector<std::string> account_slots;
  std::string at_target;
  for (const std::string& slot : *slots) {
    auto a = LoadAccount(SlotDir(opts_.DataDir, slot));
    if (!a) continue;
    saved = true;
    // Collects the account's own network at whatever address it was saved, leaving group networks
    // out. For example, a slot at address A while the target is B enters account_slots but not
    // at_target, which later means a move and not a first join.
    if (a->Hosted() && a->group_id.empty() && a->network_id == out.NetworkID) {
      account_slots.push_back(slot);
      if (TrimSlash(a->worker_url) == target_url) at_target = slot;
    }
  }
  const std::string active = activeSlotID();
  const bool active_is_account =
      std::find(account_slots.begin(), account_slots.end(), active) != account_slots.end();

  // The network id is left empty so that enrollWith takes the account lane, and the worker is
  // filled in so that it does not look up the keeper a second time.
  control::EnrollRequest enrol{.DeviceName = req.DeviceName,
                               .ControlPlane = std::string(control::kControlPlaneHosted),
                               .WorkerURL = target_url,
                               .AccountToken = req.AccountToken,
                               .SigninGrant = req.SigninGrant};
  auto run_enrol = [&](const std::string& inherit,
                       std::string action) -> base::Result<control::FollowAccountResult> {
    if (auto st = enrollWith(ctx, inherit, enrol); !st) return base::Fail(st.error());
    out.Action = std::move(action);
    return out;
  };
  auto switched = [&]() -> base::Result<control::FollowAccountResult> {
    std::string left;
    // Read from the slot that was active on entry, before enrolling makes another slot active.
    if (auto a = LoadAccount(SlotDir(opts_.DataDir, active))) left = a->network_id;
    auto res = run_enrol(active, "switched");
    if (res) {
      res->Reason = "left " + left + " for the account's network; it stays saved on this station";
    }
    return res;
  };

  if (!at_target.empty()) {
    if (at_target == active) {
      out.Action = "unchanged";
      return out;
    }
    // If the account's network is active at one address and also saved at the target, switching
    // between the two needs no move request. Leaving an unrelated network does.
    if (active_is_account || move) {
      if (auto st = activate(ctx, at_target); !st) return base::Fail(st.error());
      out.Action = "activated";
      return out;
    }
    out.Action = "skipped";
    out.Reason = "the account's network is saved on this station but is not the active one";
    return out;
  }
  // The account has no slot here at all. A station with nothing saved joins outright and inherits
  // no identity; one with other networks changes only on a move.
  if (account_slots.empty()) {
    if (!saved) return run_enrol("", "joined");
    if (move) return switched();
    out.Action = "skipped";
    out.Reason = !req.SigninGrant.empty()
                     ? "this station is on other networks and the account has published no book "
                       "keeper yet; the hub's move founds the account's network first"
                     : "this station is on other networks; it is not enrolled into the account's "
                       "by a tick";
    return out;
  }
  // The active slot is the account's network at another address. Enrolling again at the target
  // mints a new slot that takes over this slot's identity, and the old slot stays saved.
  if (active_is_account) return run_enrol(active, "moved");
  if (!move) {
    out.Action = "skipped";
    out.Reason = "the account's network is not the active one on this station";
    return out;
  }
  // What remains is an account network saved at another address and not active, with a move
  // requested.
  return switched();
}

// Builds a second client for the same network that carries the account token in place of the
// device's credential; the store passed in is left as it is. A store that is not hosted has no
// account to sign in with, so the refusal names this device's role instead.
base::Result<std::shared_ptr<hosted::HostedClient>> Daemon::accountAdminClient(
    const membership::Membership& member, const std::shared_ptr<store::Store>& store,
    const std::string& token, std::string_view verb) const {
  auto hc = std::dynamic_pointer_cast<hosted::HostedClient>(store);
  if (!hc) {
    return base::Fail(Forbidden(fmt::format(
        "only the network's authority may {}, and this one is a {}", verb, member.self.role)));
  }
  if (token.empty()) {
    return base::Fail(Forbidden(
        "only the network's authority may do this from its own credential; sign in to the "
        "network's account to do it from this device"));
  }
  // Checked before a client holding the token is built, so the sign-in cannot be sent to an
  // address that is not pinned.
  if (!accountWorkerPinned(hc->BaseURL())) return base::Fail(Forbidden(kOnlyStandard));
  const std::string sub = accounts::TokenSub(token);
  // The token has to derive exactly this network's id. An account signed in elsewhere, or a
  // network whose id does not come from the account, is refused here without asking the worker.
  if (sub.empty() || accounts::AccountNetworkID(sub) != hc->NetworkID())
    return base::Fail(Forbidden("the signed-in account does not administer this network"));
  auto admin = hosted::NewHostedClient(hc->BaseURL(), hc->NetworkID(), token, HTTPOf(opts_));
  admin->WithAccountsURL(hc->AccountsURL());
  return admin;
}

}  // namespace dovand
