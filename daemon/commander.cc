// The commander: every operation of the control API's Commander, queued on
// the supervising task or run directly as the daemon's command table says.
#include "daemon/commander.h"

#include <fmt/format.h>

#include "daemon/daemon.h"

namespace dovand {
namespace {

base::Error NotBuilt(std::string_view what) { return base::Errorf("{} is not built yet", what); }

class Commander final : public control::Commander {
 public:
  explicit Commander(std::weak_ptr<Daemon> d) : d_(std::move(d)) {}

  base::Result<control::AccountOfPayload> AccountOf(const base::Context& ctx) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrStopping);
    return d->accountOf(ctx);
  }
  base::Status Activate(const base::Context&, const control::ActivateRequest&) override {
    return base::Fail(NotBuilt("activate"));
  }
  base::Status Enroll(const base::Context&, const control::EnrollRequest&) override {
    return base::Fail(NotBuilt("enroll"));
  }
  base::Result<control::ExplainStation> ExplainStation(const base::Context&,
                                                       const std::string&) override {
    return base::Fail(NotBuilt("explain"));
  }
  base::Result<control::FleetStatusPayload> FleetStatus(const base::Context& ctx) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrStopping);
    return d->fleetStatus(ctx);
  }
  base::Result<control::FollowAccountResult> FollowAccount(
      const base::Context&, const control::FollowAccountRequest&) override {
    return base::Fail(NotBuilt("follow-account"));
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
  base::Result<control::InvitePayload> Invite(const base::Context&,
                                              const control::InviteRequest&) override {
    return base::Fail(NotBuilt("invite"));
  }
  base::Status Leave(const base::Context&, const control::LeaveRequest&) override {
    return base::Fail(NotBuilt("leave"));
  }
  base::Result<control::GroupFileWritten> PutGroupFile(const base::Context& ctx,
                                                       const std::string& path,
                                                       const std::string& content,
                                                       const std::string& expected_sha) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrStopping);
    return d->putGroupFile(ctx, path, content, expected_sha);
  }
  base::Status Rename(const base::Context&, const control::RenameRequest&) override {
    return base::Fail(NotBuilt("rename"));
  }
  base::Status Revoke(const base::Context&, const control::RevokeRequest&) override {
    return base::Fail(NotBuilt("revoke"));
  }
  base::Status Rotate(const base::Context&, const control::RotateRequest&) override {
    return base::Fail(NotBuilt("rotate-authority"));
  }
  base::Result<control::LANLanePayload> SetLANLane(const base::Context&, bool) override {
    return base::Fail(NotBuilt("lan-lane"));
  }
  base::Result<control::NetworkPurposePayload> SetNetworkPurpose(const base::Context&,
                                                                 const std::string&) override {
    return base::Fail(NotBuilt("network-purpose"));
  }
  base::Result<control::RelayPayload> SetRelay(const base::Context&, bool) override {
    return base::Fail(NotBuilt("relay"));
  }
  base::Result<control::SSHDoorPayload> SetSSHDoor(const base::Context&, bool, int, bool) override {
    return base::Fail(NotBuilt("ssh-door"));
  }

  // Offered to the status mirror: only a hosted network keeps one. Never
  // an error.
  base::Result<control::StatusAck> StatusDoc(const base::Context&,
                                             const std::string& document) override {
    auto d = d_.lock();
    if (!d) return control::StatusAck{.OK = false, .Reason = std::string(kNoHostedNetwork)};
    return d->statusDoc(document);
  }

  base::Status SyncNow(const base::Context& ctx, const control::SyncNowRequest& req) override {
    auto d = d_.lock();
    if (!d) return base::Fail(ErrStopping);
    if (req.Changed) return d->syncChanged(ctx);
    // The link door's reconnect episode (begun here with the kick's cause)
    // joins with the link watches.
    return d->syncNow(ctx, req.Rebind);
  }

 private:
  std::weak_ptr<Daemon> d_;
};

}  // namespace

std::shared_ptr<control::Commander> NewCommander(std::weak_ptr<Daemon> daemon) {
  return std::make_shared<Commander>(std::move(daemon));
}

}  // namespace dovand
