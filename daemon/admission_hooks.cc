// The admission hooks of the control server (the report, the owner and
// statement writes) and the network facts of the status reply, and the
// account key set the admission's receipt checks use, with its upkeep.
//
// Every hook runs on a control-server connection thread: it copies the
// pointers it needs under the daemon lock and calls the syncer, the
// engine and the store outside it. A syncer stopped after the copy answers
// from its last state.
#include <fmt/format.h>

#include "accounts/receipts.h"
#include "admission/records.h"
#include "daemon/daemon.h"
#include "github/client.h"
#include "hosted/client.h"
#include "syncer/syncer.h"
#include "upstream/lane.h"

namespace dovand {

namespace {

// An admission refusal in the control API's form; any other error as is.
base::Error ForControl(const base::Error& err) {
  // The text is kept and only the payload changes type, so the control server finds its own
  // refusal type with the same code and status.
  if (const auto* r = base::As<admission::AdmissionRefusal>(err)) {
    return base::WithPayload(err.text(), control::AdmissionRefusal{r->Code, r->Status});
  }
  return err;
}

base::Error BadRequest(std::string text) {
  // The code is copied before the text is moved away; callers get the full message as both the
  // text and the code, with status 400.
  std::string code = text;
  return base::WithPayload(std::move(text), control::AdmissionRefusal{std::move(code), 400});
}

}  // namespace

// The key set is built on first use, and call_once makes concurrent first callers wait for the
// same one. A configured HTTP client is copied in; without one, NewAccountKeys receives an empty
// optional.
std::shared_ptr<accounts::AccountKeys> Daemon::accountKeys() {
  std::call_once(account_keys_once_, [this] {
    std::optional<http::Client> hc;
    if (opts_.HTTPClient) hc = *opts_.HTTPClient;
    account_keys_ = accounts::NewAccountKeys(opts_.AccountsURL, std::move(hc));
  });
  return account_keys_;
}

void Daemon::startAccountKeyUpkeep(const base::Context& overlay_ctx) {
  // With no account network there is nothing to keep up, so the key set is not even built here.
  if (accountNetworkID().empty()) return;
  auto keys = accountKeys();
  auto log = log_;
  (void)startWatcher("account-keys", [keys, overlay_ctx, log] {
    keys->Keep(overlay_ctx, accounts::kAccountKeysTick, log);
  });
}

// The returned pointer keeps the syncer alive after the lock is released, even if the daemon drops
// its own meanwhile. Without an overlay the write hooks fail with 409.
base::Result<std::shared_ptr<syncer::Syncer>> Daemon::admissionSyncer() const {
  std::shared_ptr<syncer::Syncer> s;
  {
    std::lock_guard lock(mu_);
    s = syncer_;
  }
  if (!s) {
    return base::Fail(base::WithPayload(std::string("no overlay is running"),
                                        control::AdmissionRefusal{"no overlay is running", 409}));
  }
  return s;
}

// Unlike the write hooks, this does not fail without an overlay: the caller gets a normal report
// whose Error field gives the reason.
control::RawJSON Daemon::admissions() const {
  std::shared_ptr<syncer::Syncer> s;
  {
    std::lock_guard lock(mu_);
    s = syncer_;
  }
  admission::Admissions report;
  if (s) {
    report = s->Admissions();
  } else {
    report.Error = "no overlay is running on this daemon";
  }
  return control::RawJSON{admission::EncodeAdmissions(report)};
}

base::Status Daemon::admissionOwner(const control::AdmissionOwnerRequest& req) {
  auto s = admissionSyncer();
  if (!s) return base::Fail(s.error());
  std::vector<admission::AdmissionStatement> statements;
  // Every statement is decoded before the syncer is called, so one malformed entry refuses the
  // request with nothing changed.
  for (const control::RawJSON& raw : req.Statements) {
    auto st = admission::DecodeStatement(raw.text);
    if (!st)
      return base::Fail(BadRequest(fmt::format("admissions/owner: a statement: {}", st.error())));
    statements.push_back(std::move(*st));
  }
  // The genesis is checked first: a request that carries both a genesis and a rotation installs
  // the genesis, and the rotation is not read.
  if (req.Genesis) {
    auto g = admission::DecodeGenesis(req.Genesis->text);
    if (!g)
      return base::Fail(BadRequest(fmt::format("admissions/owner: the genesis: {}", g.error())));
    // Here the statements go in together with the genesis in one call, unlike the rotation below.
    auto st = (*s)->InstallOwner(statements, *g);
    return st ? base::Ok() : base::Fail(ForControl(st.error()));
  }
  if (!req.Rotate) {
    return base::Fail(base::WithPayload(
        std::string("admissions/owner needs a genesis or a rotate"),
        control::AdmissionRefusal{"admissions/owner needs a genesis or a rotate", 400}));
  }
  auto rot = admission::DecodeRotation(req.Rotate->text);
  if (!rot)
    return base::Fail(BadRequest(fmt::format("admissions/owner: the rotation: {}", rot.error())));
  // The rotation comes before the statements, and each statement is a call of its own. If the
  // second of three is refused, the third is not tried, and nothing here takes back the rotation
  // or the first.
  if (auto st = (*s)->RotateOwner(*rot); !st) return base::Fail(ForControl(st.error()));
  for (const auto& statement : statements) {
    if (auto st = (*s)->AppendStatement(statement); !st) return base::Fail(ForControl(st.error()));
  }
  return base::Ok();
}

base::Status Daemon::admissionStatement(const control::RawJSON& raw) {
  auto s = admissionSyncer();
  if (!s) return base::Fail(s.error());
  // A statement that can't be decoded is the caller's mistake and gives 400; a refusal by the
  // syncer keeps its own code and status.
  auto st = admission::DecodeStatement(raw.text);
  if (!st) return base::Fail(BadRequest(fmt::format("admissions/statement: {}", st.error())));
  if (auto done = (*s)->AppendStatement(*st); !done) return base::Fail(ForControl(done.error()));
  return base::Ok();
}

control::NetInfo Daemon::netInfo() const {
  std::string role, name;
  std::shared_ptr<store::Store> client;
  std::function<bool()> healthy;
  std::shared_ptr<syncer::Syncer> s;
  std::shared_ptr<const membership::Membership> member;
  {
    // One hold of the lock copies everything that belongs to the overlay, so the facts come from
    // the same moment. The calls on the copies follow after it is released.
    std::lock_guard lock(mu_);
    role = role_;
    name = network_name_;
    client = client_;
    healthy = watch_healthy_;
    s = syncer_;
    // Purpose and relay facts are both read from this one loaded membership, so a change in
    // between can't mix two versions in a reply.
    if (member_) member = member_->Load();
  }
  control::NetInfo info;
  info.Role = role;
  info.DeviceName = name;
  if (member) info.Purpose = member->network.purpose;
  if (queue_) {
    control::QueueLane q;
    q.Port = queue_->Port();
    q.Prefixes = queue_->Prefixes();
    q.Fallbacks = queue_->Fallbacks();
    q.Resent = queue_->Resent();
    q.FallingBack = queue_->FallingBack();
    q.Wedged = queue_->Wedged();
    info.QueueLane = std::move(q);
  }
  if (member) {
    info.Relay = member->network.RelayEnabled() ? "on" : "off";
    info.RelayFrom = member->network.RelayFollowsKeeper() ? "keeper" : "record";
    // dynamic_cast on a null pointer gives null, so a daemon without a client skips this.
    // RelayKeeper stays unset until the keeper's default is known, which differs from "off".
    if (auto* keeper = dynamic_cast<store::KeeperRelayDefaulter*>(client.get())) {
      auto v = keeper->KeeperRelayDefault();
      if (v.known) info.RelayKeeper = v.on ? "on" : "off";
    }
  }
  laneFacts(info);
  // The HTTPS name and the link door's facts join here with their parts.
  const LinkLane::Facts link = linkFacts();
  info.LinkAddr = link.addr;
  info.LinkReady = link.ready;
  info.LinkReason = link.reason;
  if (s) {
    const admission::Admissions a = s->Admissions();
    control::AdmissionSummary sum;
    sum.Holder = a.Holder;
    // The summary carries only the sizes of the lists; the entries themselves are in the report
    // from admissions().
    sum.Pinned = static_cast<int>(a.Pinned.size());
    sum.Pending = static_cast<int>(a.Pending.size());
    sum.Denied = static_cast<int>(a.Denied.size());
    sum.Ignored = static_cast<int>(a.Ignored.size());
    sum.OwnerSet = a.Owner.Set;
    sum.LedgerVersion = a.Version;
    sum.LedgerWrites = a.Writes;
    sum.Error = a.Error;
    info.Admission = std::move(sum);
  }
  // The client's concrete type tells the control plane. With no client, or one of another type,
  // ControlPlane keeps its initial value.
  if (dynamic_cast<github::Client*>(client.get())) {
    info.ControlPlane = "github";
  } else if (auto* h = dynamic_cast<hosted::HostedClient*>(client.get())) {
    info.ControlPlane = "hosted";
    info.NetworkID = h->NetworkID();
    info.Requests = h->Requests();
    info.KeeperLane = h->KeeperLane();
    // Without a health callback Watch is left unset, so a missing watch is not reported as "down".
    if (healthy) info.Watch = healthy() ? "connected" : "down";
    info.AccountAdmin = true;
  }
  return info;
}

}  // namespace dovand
