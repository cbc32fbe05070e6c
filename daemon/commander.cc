// The commander: every operation of the control API's Commander, queued on
// the supervising task or run directly as the daemon's command table says.
#include "daemon/commander.h"

#include <fmt/format.h>

#include "daemon/daemon.h"
#include "daemon/link_watches.h"

namespace dovand {
namespace {

// Turns control API calls into calls on the daemon, in one of two ways. Operations that change
// membership or settings are mostly wrapped as work and queued, so the supervising task runs them
// one at a time while the caller waits. Reads, group files, the status document and sync requests
// call the daemon directly on the caller's thread. Every operation first locks a weak pointer, so
// this object may outlive the daemon; all but the status document then answer ErrStopping.
class Commander final : public control::Commander {
 public:
  explicit Commander(std::weak_ptr<Daemon> d) : d_(std::move(d)) {}

  // This calls the daemon directly, so it does not wait for a turn in the command queue.
  base::Result<control::AccountOfPayload> AccountOf(const base::Context& ctx) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrStopping);
    return d->accountOf(ctx);
  }
  base::Status Activate(const base::Context& ctx, const control::ActivateRequest& req) override {
    // The request is captured by value. Once the work is taken, a submitter whose context ends
    // returns at once, and a reference to its request would dangle while the work still ran.
    return Queue(ctx,
                 [req](Daemon& d, const base::Context& c) { return d.activate(c, req.Network); });
  }
  base::Status Enroll(const base::Context& ctx, const control::EnrollRequest& req) override {
    return Queue(ctx,
                 [req](Daemon& d, const base::Context& c) { return d.enrollWith(c, "", req); });
  }
  base::Result<control::ExplainStation> ExplainStation(const base::Context&,
                                                       const std::string& name) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrStopping);
    return d->explainStation(name);
  }
  base::Result<control::FleetStatusPayload> FleetStatus(const base::Context& ctx) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrStopping);
    return d->fleetStatus(ctx);
  }
  base::Result<control::FollowAccountResult> FollowAccount(
      const base::Context& ctx, const control::FollowAccountRequest& req) override {
    // An operation that returns data goes through QueueFor, since a queued command itself can
    // answer nothing but a status.
    return QueueFor<control::FollowAccountResult>(
        ctx, [req](Daemon& d, const base::Context& c) { return d.followAccount(c, req); });
  }
  // The group's files run on the caller's thread, not as commands.
  base::Result<control::GroupFile> GroupFile(const base::Context& ctx,
                                             const std::string& path) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrStopping);
    return d->groupFile(ctx, path);
  }
  base::Result<control::GroupListing> GroupFiles(const base::Context& ctx,
                                                 const std::string& dir) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrStopping);
    return d->groupFiles(ctx, dir);
  }
  base::Result<control::InvitePayload> Invite(const base::Context& ctx,
                                              const control::InviteRequest& req) override {
    return QueueFor<control::InvitePayload>(
        ctx, [req](Daemon& d, const base::Context& c) { return d.invite(c, req.AccountToken); });
  }
  base::Status Leave(const base::Context& ctx, const control::LeaveRequest& req) override {
    return Queue(ctx, [req](Daemon& d, const base::Context& c) { return d.leave(c, req.Network); });
  }
  base::Result<control::GroupFileWritten> PutGroupFile(const base::Context& ctx,
                                                       const std::string& path,
                                                       const std::string& content,
                                                       const std::string& expected_sha) override {
    // The write goes straight to the daemon and is not ordered against queued commands or other
    // callers by this class.
    auto d = d_.lock();
    if (!d) return base::Fail(ErrStopping);
    return d->putGroupFile(ctx, path, content, expected_sha);
  }
  base::Status Rename(const base::Context& ctx, const control::RenameRequest& req) override {
    return Queue(ctx, [req](Daemon& d, const base::Context& c) {
      return d.rename(c, req.DeviceID, req.Name, req.AccountToken);
    });
  }
  base::Status Revoke(const base::Context& ctx, const control::RevokeRequest& req) override {
    return Queue(ctx, [req](Daemon& d, const base::Context& c) {
      return d.revoke(c, req.DeviceID, req.AccountToken);
    });
  }
  base::Status Rotate(const base::Context& ctx, const control::RotateRequest& req) override {
    return Queue(
        ctx, [req](Daemon& d, const base::Context& c) { return d.rotate(c, req.AccountToken); });
  }
  base::Result<control::LANLanePayload> SetLANLane(const base::Context& ctx, bool on) override {
    return QueueFor<control::LANLanePayload>(
        ctx, [on](Daemon& d, const base::Context& c) { return d.setLANLane(c, on); });
  }
  base::Result<control::NetworkPurposePayload> SetNetworkPurpose(
      const base::Context& ctx, const std::string& purpose) override {
    return QueueFor<control::NetworkPurposePayload>(
        ctx,
        [purpose](Daemon& d, const base::Context& c) { return d.setNetworkPurpose(c, purpose); });
  }
  base::Result<control::RelayPayload> SetRelay(const base::Context& ctx, bool on) override {
    return QueueFor<control::RelayPayload>(
        ctx, [on](Daemon& d, const base::Context& c) { return d.setRelay(c, on); });
  }
  base::Result<control::SSHDoorPayload> SetSSHDoor(const base::Context& ctx, bool open, int seconds,
                                                   bool always) override {
    // The three settings travel as one command, so no other command can run between applying one
    // and the next.
    return QueueFor<control::SSHDoorPayload>(ctx, [=](Daemon& d, const base::Context& c) {
      return d.setSSHDoor(c, open, seconds, always);
    });
  }

  // Offered to the status mirror: only a hosted network keeps one. Never
  // an error.
  base::Result<control::StatusAck> StatusDoc(const base::Context&,
                                             const std::string& document) override {
    auto d = d_.lock();
    // A missing daemon is reported inside the acknowledgement, with OK false and a reason, so the
    // call itself still succeeds.
    if (!d) return control::StatusAck{.OK = false, .Reason = std::string(kNoHostedNetwork)};
    return d->statusDoc(document);
  }

  base::Status SyncNow(const base::Context& ctx, const control::SyncNowRequest& req) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrStopping);
    // Changed takes precedence: the call returns here, Rebind is ignored and no reconnect is
    // begun.
    if (req.Changed) return d->syncChanged(ctx);
    // The cause follows Rebind: true gives kCauseWakeKick and false gives kCauseRetryKick. The
    // reconnect is begun before the sync that belongs to it.
    d->beginReconnect(req.Rebind ? kCauseWakeKick : kCauseRetryKick);
    return d->syncNow(ctx, req.Rebind);
  }

 private:
  // Submits work over the daemon as one command.
  template <class Fn>
  base::Status Queue(const base::Context& ctx, Fn fn) {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrStopping);
    // The work carries a raw pointer so that a pending command does not own the daemon. The local
    // shared pointer covers the submission. If the submitter leaves early, the pointer still holds
    // while the work runs, because the daemon's destructor goes through Close, which waits for the
    // supervising task.
    Daemon* raw = d.get();
    return d->submit(ctx, [raw, fn](const base::Context& c) { return fn(*raw, c); });
  }
  // A queued operation with a result record: made before the submission,
  // filled by the work, answered as it stands with the submission's error.
  template <class T, class Fn>
  base::Result<T> QueueFor(const base::Context& ctx, Fn fn) {
    // The record is shared between the caller and the work, so work that finishes after the caller
    // has left still has somewhere to write.
    auto out = std::make_shared<T>();
    auto st = Queue(ctx, [out, fn](Daemon& d, const base::Context& c) -> base::Status {
      auto res = fn(d, c);
      // On failure the record keeps its default value, and the error travels back as the command's
      // status.
      if (!res) return base::Fail(res.error());
      *out = *res;
      return base::Ok();
    });
    // An error may mean that the caller stopped waiting while the work still runs, so the record
    // is not read on this path. A success comes after the work has filled it.
    if (!st) return base::Fail(st.error());
    return *out;
  }

  // Weak, because the daemon owns the control server that this object is given to; a strong
  // pointer here could form a cycle that keeps the daemon from being destroyed.
  std::weak_ptr<Daemon> d_;
};

}  // namespace

std::shared_ptr<control::Commander> NewCommander(std::weak_ptr<Daemon> daemon) {
  return std::make_shared<Commander>(std::move(daemon));
}

}  // namespace dovand
