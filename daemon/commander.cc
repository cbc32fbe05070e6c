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

  base::Result<control::AccountOfPayload> AccountOf(const base::Context&) override {
    return base::Fail(NotBuilt("account-of"));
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
  base::Result<control::FleetStatusPayload> FleetStatus(const base::Context&) override {
    return base::Fail(NotBuilt("fleet-status"));
  }
  base::Result<control::FollowAccountResult> FollowAccount(
      const base::Context&, const control::FollowAccountRequest&) override {
    return base::Fail(NotBuilt("follow-account"));
  }
  base::Result<control::GroupFile> GroupFile(const base::Context&, const std::string&) override {
    return base::Fail(NotBuilt("group files"));
  }
  base::Result<control::GroupListing> GroupFiles(const base::Context&,
                                                 const std::string&) override {
    return base::Fail(NotBuilt("group files"));
  }
  base::Result<control::InvitePayload> Invite(const base::Context&,
                                              const control::InviteRequest&) override {
    return base::Fail(NotBuilt("invite"));
  }
  base::Status Leave(const base::Context&, const control::LeaveRequest&) override {
    return base::Fail(NotBuilt("leave"));
  }
  base::Result<control::GroupFileWritten> PutGroupFile(const base::Context&, const std::string&,
                                                       const std::string&,
                                                       const std::string&) override {
    return base::Fail(NotBuilt("group files"));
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

  // Offered to the status mirror: only a hosted network keeps one, and
  // none runs yet. Never an error.
  base::Result<control::StatusAck> StatusDoc(const base::Context&, const std::string&) override {
    return control::StatusAck{.OK = false, .Reason = std::string(kNoHostedNetwork)};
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
