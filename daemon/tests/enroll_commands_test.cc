// Enrolment and the membership commands through the daemon's commander,
// against a fake hosted control plane on loopback.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "control/command_api.h"
#include "daemon/commander.h"
#include "daemon/daemon.h"
#include "daemon/saved_networks.h"
#include "testing/fake_hosted.h"
#include "testing/fake_stun.h"

namespace dovand {
namespace {

namespace fs = std::filesystem;

class EnrollCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CORAVEL_KEYSTORE", "file", 1);
    char tmpl[] = "/tmp/de-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Options o;
    o.DataDir = (root_ / "data").string();
    o.BackendPort = 8080;
    o.FrontDoorPort = 0;
    o.STUNServers = {fmt::format("127.0.0.1:{}", stun_.Port())};
    o.IdleInterval = std::chrono::minutes(10);
    o.ActiveInterval = std::chrono::minutes(10);
    o.Logger = [](std::string_view) {};
    auto d = Daemon::New(o);
    ASSERT_TRUE(d);
    d_ = *d;
    ASSERT_TRUE(d_->Start());
    commander_ = NewCommander(d_);
  }
  void TearDown() override {
    if (d_) {
      EXPECT_TRUE(d_->Close());
    }
    fs::remove_all(root_);
    ::unsetenv("CORAVEL_KEYSTORE");
  }

  control::EnrollRequest Found() {
    return control::EnrollRequest{
        .DeviceName = "a", .ControlPlane = "hosted", .WorkerURL = svc_.URL()};
  }
  std::vector<std::string> Slots() { return *ListSlots(d_->options().DataDir); }

  const base::Context ctx_ = base::Context::Background();
  hostedtest::FakeHosted svc_;
  stuntest::FakeStun stun_{"127.0.0.1:0"};
  fs::path root_;
  std::shared_ptr<Daemon> d_;
  std::shared_ptr<control::Commander> commander_;
};

TEST_F(EnrollCommands, AFailedSecondEnrolmentKeepsTheFirstNetworkRunningAndActive) {
  ASSERT_TRUE(commander_->Enroll(ctx_, Found()));
  EXPECT_EQ(d_->currentState(), "running");
  const std::string first = d_->activeSlotID();
  EXPECT_EQ(*ActiveSlot(d_->options().DataDir), first);
  EXPECT_EQ(Slots().size(), 1u);

  // An invite the service does not know: the new slot goes, the first stays.
  auto st = commander_->Enroll(ctx_, control::EnrollRequest{.ControlPlane = "hosted",
                                                            .WorkerURL = svc_.URL(),
                                                            .NetworkID = "n-unknown",
                                                            .Invite = "inv-nope"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("trade the invite for this device's credential: "))
      << st.error().text();
  EXPECT_EQ(d_->currentState(), "running");
  EXPECT_EQ(d_->activeSlotID(), first);
  EXPECT_EQ(*ActiveSlot(d_->options().DataDir), first);
  EXPECT_EQ(Slots(), std::vector<std::string>{first});
  EXPECT_FALSE(d_->overlayDown());

  // An invite for the network already saved is refused before any slot.
  auto account = LoadAccount(SlotDir(d_->options().DataDir, first));
  ASSERT_TRUE(account);
  st = commander_->Enroll(ctx_, control::EnrollRequest{.ControlPlane = "hosted",
                                                       .WorkerURL = svc_.URL() + "/",
                                                       .NetworkID = account->network_id,
                                                       .Invite = "inv-x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(control::CommandStatus(st.error()), 409);
  EXPECT_EQ(st.error().text(),
            "device is already enrolled: this network is already saved on "
            "this station");
  EXPECT_EQ(Slots().size(), 1u);
}

TEST_F(EnrollCommands, AnInviteEnrolsASecondNetworkAndLeavingRemovesIt) {
  ASSERT_TRUE(commander_->Enroll(ctx_, Found()));
  const std::string first = d_->activeSlotID();
  auto inv = commander_->Invite(ctx_, {});
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->WorkerURL, svc_.URL());
  EXPECT_FALSE(inv->Invite.empty());

  // Another founded network becomes active; the first stays saved.
  ASSERT_TRUE(commander_->Enroll(ctx_, Found()));
  const std::string second = d_->activeSlotID();
  EXPECT_NE(second, first);
  EXPECT_EQ(Slots().size(), 2u);

  // Leave the one that is not active, then the active one.
  EXPECT_EQ(
      control::CommandStatus(commander_->Leave(ctx_, {.Network = "net-00000000dead"}).error()),
      404);
  ASSERT_TRUE(commander_->Leave(ctx_, {.Network = first}));
  EXPECT_EQ(Slots(), std::vector<std::string>{second});
  EXPECT_EQ(d_->currentState(), "running");
  ASSERT_TRUE(commander_->Leave(ctx_, {}));
  EXPECT_EQ(d_->currentState(), "unenrolled");
  EXPECT_TRUE(d_->overlayDown());
  EXPECT_TRUE(Slots().empty());
  EXPECT_EQ(*ActiveSlot(d_->options().DataDir), "");
  auto again = commander_->Leave(ctx_, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(control::CommandStatus(again.error()), 409);

  // Without a network, the membership commands are refused as forbidden.
  auto rev = commander_->Revoke(ctx_, {.DeviceID = "dev-000000000001"});
  ASSERT_FALSE(rev);
  EXPECT_EQ(rev.error().text(), "forbidden: this device is not enrolled in a network yet");
}

TEST_F(EnrollCommands, TheAuthoritysSwitchesWriteOnceAndRevokingItselfIsRefused) {
  ASSERT_TRUE(commander_->Enroll(ctx_, Found()));
  auto lane = commander_->SetLANLane(ctx_, true);
  ASSERT_TRUE(lane) << lane.error().text();
  EXPECT_TRUE(lane->Enabled);
  auto purpose = commander_->SetNetworkPurpose(ctx_, "always-on");
  ASSERT_TRUE(purpose) << purpose.error().text();
  EXPECT_EQ(purpose->Purpose, "always-on");
  auto relay = commander_->SetRelay(ctx_, false);
  ASSERT_TRUE(relay) << relay.error().text();
  EXPECT_FALSE(relay->Enabled);
  EXPECT_EQ(relay->From, "record");
  auto self = commander_->Revoke(ctx_, {.DeviceID = d_->DeviceID()});
  ASSERT_FALSE(self);
  EXPECT_EQ(control::CommandStatus(self.error()), 403);
  ASSERT_TRUE(commander_->Rename(ctx_, {.DeviceID = d_->DeviceID(), .Name = " hub "}));
  ASSERT_TRUE(commander_->Rotate(ctx_, {}));
}

}  // namespace
}  // namespace dovand
