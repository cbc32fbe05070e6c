// Enrolment and the membership commands through the daemon's commander,
// against a fake hosted control plane on loopback.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/account_id.h"
#include "control/command_api.h"
#include "daemon/commander.h"
#include "daemon/daemon.h"
#include "daemon/saved_networks.h"
#include "hosted/client.h"
#include "keystore/keystore.h"
#include "membership/enroll.h"
#include "testing/fake_accounts.h"
#include "testing/fake_hosted.h"
#include "testing/fake_stun.h"

namespace dovand {
namespace {

namespace fs = std::filesystem;

// Gives each test its own daemon, data directory and fake service. Subclasses adjust the setup
// through HostedOptions and Tune. These are called from SetUp and not from a constructor, because
// a virtual call in the base constructor would not reach the override and the subclass's members
// would not exist yet.
class EnrollCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CORAVEL_KEYSTORE", "file", 1);
    // A writable array, since mkdtemp replaces the X's in place with the name it created.
    char tmpl[] = "/tmp/de-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The service comes up before Tune runs, because an override may need its URL for the daemon's
    // options.
    svc_ = std::make_unique<hostedtest::FakeHosted>(HostedOptions());
    Options o;
    o.DataDir = (root_ / "data").string();
    o.BackendPort = 8080;
    o.FrontDoorPort = 0;
    // Points the daemon's STUN queries at the local fake, so address discovery stays on this
    // machine.
    o.STUNServers = {fmt::format("127.0.0.1:{}", stun_.Port())};
    // Ten minutes is far longer than a test should take, so work paced by these intervals does not
    // mix with the commands under test.
    o.IdleInterval = std::chrono::minutes(10);
    o.ActiveInterval = std::chrono::minutes(10);
    o.Logger = [](std::string_view) {};
    // Runs after the defaults, so an override can replace them, and before New, which takes the
    // finished options.
    Tune(o);
    auto d = Daemon::New(o);
    ASSERT_TRUE(d);
    d_ = *d;
    ASSERT_TRUE(d_->Start());
    commander_ = NewCommander(d_);
  }
  virtual hostedtest::FakeHosted::Options HostedOptions() { return {}; }
  virtual void Tune(Options&) {}
  // The daemon closes while the service is still up, and the directory goes last, when neither
  // uses it any more. The check on d_ covers a SetUp that stopped before creating the daemon.
  void TearDown() override {
    if (d_) {
      EXPECT_TRUE(d_->Close());
    }
    svc_.reset();
    fs::remove_all(root_);
    ::unsetenv("CORAVEL_KEYSTORE");
  }

  // Names neither a network nor an invite, which makes the daemon found a new network. Every call
  // that enrols with it therefore yields a different one.
  control::EnrollRequest Found() {
    return control::EnrollRequest{
        .DeviceName = "a", .ControlPlane = "hosted", .WorkerURL = svc_->URL()};
  }
  // Reads the saved networks from the data directory, not from the running daemon, so tests can
  // compare what is on disk with what is in memory.
  std::vector<std::string> Slots() { return *ListSlots(d_->options().DataDir); }

  const base::Context ctx_ = base::Context::Background();
  std::unique_ptr<hostedtest::FakeHosted> svc_;
  stuntest::FakeStun stun_{"127.0.0.1:0"};
  fs::path root_;
  std::shared_ptr<Daemon> d_;
  std::shared_ptr<control::Commander> commander_;
};

// Enrolling again must not put the working network at risk, so after the failure the test checks
// the daemon's state, the active slot in memory and on disk, and the list of slots.
TEST_F(EnrollCommands, AFailedSecondEnrolmentKeepsTheFirstNetworkRunningAndActive) {
  ASSERT_TRUE(commander_->Enroll(ctx_, Found()));
  EXPECT_EQ(d_->currentState(), "running");
  const std::string first = d_->activeSlotID();
  EXPECT_EQ(*ActiveSlot(d_->options().DataDir), first);
  EXPECT_EQ(Slots().size(), 1u);

  // An invite the service does not know: the new slot goes, the first stays.
  auto st = commander_->Enroll(ctx_, control::EnrollRequest{.ControlPlane = "hosted",
                                                            .WorkerURL = svc_->URL(),
                                                            .NetworkID = "n-unknown",
                                                            .Invite = "inv-nope"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("trade the invite for this device's credential: "))
      << st.error().text();
  EXPECT_EQ(d_->currentState(), "running");
  EXPECT_EQ(d_->activeSlotID(), first);
  EXPECT_EQ(*ActiveSlot(d_->options().DataDir), first);
  // Exactly the first slot is left, so whatever the failed attempt had created was taken back.
  EXPECT_EQ(Slots(), std::vector<std::string>{first});
  EXPECT_FALSE(d_->overlayDown());

  // An invite for the network already saved is refused before any slot.
  auto account = LoadAccount(SlotDir(d_->options().DataDir, first));
  ASSERT_TRUE(account);
  // The added slash checks that the service's address is matched by meaning and not letter by
  // letter. The invite is no good either, so a 409 instead of an error from trading it shows that
  // the saved network is looked for first.
  st = commander_->Enroll(ctx_, control::EnrollRequest{.ControlPlane = "hosted",
                                                       .WorkerURL = svc_->URL() + "/",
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
  // The founder may mint an invite. It is checked here for its contents and is not redeemed; the
  // second network below is founded as well.
  auto inv = commander_->Invite(ctx_, {});
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->WorkerURL, svc_->URL());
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
  // Leaving a saved network that is not active removes its slot and does not disturb the running
  // one.
  ASSERT_TRUE(commander_->Leave(ctx_, {.Network = first}));
  EXPECT_EQ(Slots(), std::vector<std::string>{second});
  EXPECT_EQ(d_->currentState(), "running");
  // A request without a network means the active one. With no slot left to run, the daemon falls
  // back to unenrolled and takes the overlay down.
  ASSERT_TRUE(commander_->Leave(ctx_, {}));
  EXPECT_EQ(d_->currentState(), "unenrolled");
  EXPECT_TRUE(d_->overlayDown());
  EXPECT_TRUE(Slots().empty());
  EXPECT_EQ(*ActiveSlot(d_->options().DataDir), "");
  // Leaving with nothing enrolled is a conflict with the daemon's state, 409, while naming an
  // unknown network above was a 404.
  auto again = commander_->Leave(ctx_, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(control::CommandStatus(again.error()), 409);

  // Without a network, the membership commands are refused as forbidden.
  auto rev = commander_->Revoke(ctx_, {.DeviceID = "dev-000000000001"});
  ASSERT_FALSE(rev);
  EXPECT_EQ(rev.error().text(), "forbidden: this device is not enrolled in a network yet");
}

// Founding the network made this station its authority, which is why these writes are accepted
// without an account's sign-in.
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
  // The id is a real member's, so the 403 comes from its being the device itself and not from an
  // unknown target.
  auto self = commander_->Revoke(ctx_, {.DeviceID = d_->DeviceID()});
  ASSERT_FALSE(self);
  EXPECT_EQ(control::CommandStatus(self.error()), 403);
  // The name has spaces around it, and the check is only that such a rename is accepted.
  ASSERT_TRUE(commander_->Rename(ctx_, {.DeviceID = d_->DeviceID(), .Name = " hub "}));
  ASSERT_TRUE(commander_->Rotate(ctx_, {}));
}

// The account's ways in: the service's own network for the account (named
// by its subject) and a group's, each with the account's sign-in, and an
// accounts service that issues sign-in receipts.
class AccountLanes : public EnrollCommands {
 protected:
  // Sets the service up to know the account's token and to serve its network under the id derived
  // from the subject. The tests derive the same id, so both sides agree without passing it around.
  hostedtest::FakeHosted::Options HostedOptions() override {
    return {.account_token = Token(),
            .account_network_id = accounts::AccountNetworkID(acc_.Subject())};
  }
  // AccountWorkerURL is the control plane the sign-in may travel to. It has to be the fake
  // service's address, which is known by the time Tune runs.
  void Tune(Options& o) override {
    o.AccountsURL = acc_.URL();
    o.AccountWorkerURL = svc_->URL();
  }
  std::string Token() const { return acc_.AccountToken(); }
  std::string AccountNetwork() const { return accounts::AccountNetworkID(acc_.Subject()); }
  // An enrolment with neither network nor invite, where the token decides which network is meant.
  // An empty worker stands for the fixture's own service.
  control::EnrollRequest ForAccount(std::string worker = "") {
    return {.DeviceName = "a",
            .ControlPlane = "hosted",
            .WorkerURL = worker.empty() ? svc_->URL() : worker,
            .AccountToken = Token()};
  }
  // Loads the active slot's account from disk on each call, so it follows a switch of networks.
  // There must be an active slot, as the result is dereferenced unchecked.
  Account Active() { return *LoadAccount(SlotDir(d_->options().DataDir, d_->activeSlotID())); }
  // Counts over the service's whole history by the end of the path. The totals add up through a
  // test and are not counts since the last check.
  int ServiceCalls(std::string_view path) {
    int n = 0;
    for (const auto& r : svc_->Requests()) n += r.path.ends_with(path);
    return n;
  }

  // Built with the fixture object, so it exists before SetUp asks HostedOptions and Tune for its
  // token and URL.
  accountstest::FakeAccounts acc_;
};

// Follows the receipt through three attempts: fetched after a refusal, fetched in advance with a
// grant, and not to be had. The running totals of requests tell the paths apart.
TEST_F(AccountLanes, TheAccountsNetworkTakesASignInReceiptWhenTheServiceAsksForOne) {
  svc_->SetRequireSignInReceipt(true);
  ASSERT_TRUE(commander_->Enroll(ctx_, ForAccount()));
  EXPECT_EQ(d_->currentState(), "running");
  EXPECT_EQ(Active().network_id, AccountNetwork());
  EXPECT_EQ(Active().worker_url, svc_->URL());
  EXPECT_EQ(acc_.CountRequests("POST", "/signin-receipt"), 1);
  EXPECT_EQ(ServiceCalls("/for-account"), 2) << "refused without a receipt, then taken with it";
  const std::string first = d_->activeSlotID();

  // A grant given up front buys the receipt before the first ask; the
  // network is saved already, so nothing new is kept.
  auto req = ForAccount();
  // With the grant, the service is asked once, taking the total from 2 to 3. Without it there
  // would be a refused ask first and the total would reach 4.
  req.SigninGrant = "grant-1";
  auto again = commander_->Enroll(ctx_, req);
  ASSERT_FALSE(again);
  EXPECT_EQ(control::CommandStatus(again.error()), 409);
  EXPECT_EQ(acc_.CountRequests("POST", "/signin-receipt"), 2);
  EXPECT_EQ(ServiceCalls("/for-account"), 3);

  // No receipt to be had: the refusal says why, the first network runs on.
  acc_.FailNext(503, R"({"error":"down"})", 1, "/signin-receipt");
  auto refused = commander_->Enroll(ctx_, ForAccount());
  ASSERT_FALSE(refused);
  // The reason sits inside a longer refusal, so the test searches for it instead of comparing the
  // whole text.
  EXPECT_NE(refused.error().text().find("(the sign-in receipt could not be issued: "),
            std::string::npos)
      << refused.error().text();
  EXPECT_EQ(d_->activeSlotID(), first);
  EXPECT_EQ(d_->currentState(), "running");
  EXPECT_EQ(Slots(), std::vector<std::string>{first});
}

TEST_F(AccountLanes, AGroupsNetworkIsJoinedWithTheAccountsSignIn) {
  auto req = ForAccount();
  req.GroupID = "conv-7";
  ASSERT_TRUE(commander_->Enroll(ctx_, req));
  EXPECT_EQ(Active().group_id, "conv-7");
  // The id is wrapped in an optional to match the service's answer, so a group without a network
  // fails the comparison instead of being dereferenced.
  EXPECT_EQ(std::optional<std::string>(Active().network_id), svc_->NetworkOfConversation("conv-7"));
  // The same group again leads to a network already saved, so it is a conflict and no second slot
  // appears.
  auto twice = commander_->Enroll(ctx_, req);
  ASSERT_FALSE(twice);
  EXPECT_EQ(control::CommandStatus(twice.error()), 409);
  EXPECT_EQ(Slots().size(), 1u);
}

TEST_F(AccountLanes, TheSignInTravelsOnlyToThePinnedControlPlaneOverHTTPSOrToThisMachine) {
  // The daemon may have called the service before this point, so the test compares against this
  // count instead of zero.
  const size_t before = svc_->Requests().size();
  // The first is plain HTTP to another machine and the second is HTTPS to a host that is not the
  // pinned one. The third is on loopback but at a different port from the pinned service, and is
  // refused as well.
  for (const std::string worker :
       {"http://10.1.2.3:8080", "https://elsewhere.example", "http://127.0.0.1:9"}) {
    // The empty group asks for the account's own network and the other for a group's, so both ways
    // in pass the same check.
    for (const std::string group : {"", "conv-1"}) {
      auto req = ForAccount(worker);
      req.GroupID = group;
      auto st = commander_->Enroll(ctx_, req);
      ASSERT_FALSE(st) << worker;
      EXPECT_EQ(st.error().text(),
                "forbidden: the account sign-in only travels to the standard control plane")
          << worker;
      EXPECT_EQ(control::CommandStatus(st.error()), 403);
    }
  }
  // Following the account takes a worker address too and must refuse it in the same way.
  auto follow = commander_->FollowAccount(
      ctx_, {.AccountToken = Token(), .WorkerURL = "http://10.1.2.3:8080"});
  ASSERT_FALSE(follow);
  EXPECT_EQ(control::CommandStatus(follow.error()), 403);
  // The refusals came before anything was sent: the service saw no request, and the accounts
  // service was not asked for a receipt.
  EXPECT_EQ(svc_->Requests().size(), before);
  EXPECT_EQ(acc_.CountRequests("POST", "/signin-receipt"), 0);
}

TEST_F(AccountLanes, FollowingTheAccountJoinsOnceThenMovesOnlyWhenAsked) {
  // The follow request below carries no worker address, so the daemon has to learn it from the
  // accounts service, which is told here.
  acc_.SetBookKeeper(svc_->URL());
  const control::FollowAccountRequest follow{.AccountToken = Token()};
  struct Step {
    control::FollowAccountRequest req;
    std::string action;
    std::string reason;
  };
  // An ASSERT in a lambda leaves only the lambda, so after a failed step the test goes on to the
  // next. The answer names the account's network every time, even when the step was skipped.
  auto run = [&](const Step& step) {
    auto res = commander_->FollowAccount(ctx_, step.req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->Action, step.action);
    EXPECT_EQ(res->Reason, step.reason) << step.action;
    EXPECT_EQ(res->NetworkID, AccountNetwork());
    EXPECT_EQ(res->WorkerURL, svc_->URL());
  };
  // Nothing saved: the station joins the account's network, found through
  // its book keeper; once there nothing changes.
  run({follow, "joined", ""});
  // Remembered so that a later move can be shown to return to this same slot and not to a new one.
  const std::string account_slot = d_->activeSlotID();
  run({follow, "unchanged", ""});

  // Another network is active: the account's waits until asked to move.
  ASSERT_TRUE(commander_->Enroll(ctx_, Found()));
  const std::string own_slot = d_->activeSlotID();
  // Kept because the reason for the switch further down names the network that was left.
  const std::string own_network = Active().network_id;
  run({follow, "skipped",
       "the account's network is saved on this station but is not the active one"});
  EXPECT_EQ(d_->activeSlotID(), own_slot);
  // The account's network is still saved, so moving only activates its slot. Once it has been
  // left, the same request has to enrol again and reports switched.
  run({{.AccountToken = Token(), .Move = true}, "activated", ""});
  EXPECT_EQ(d_->activeSlotID(), account_slot);

  // Gone from the account's network, on the station's own: skipped, then
  // switched when asked.
  ASSERT_TRUE(commander_->Leave(ctx_, {}));
  // The leave removed the account's network, which the move had made active. The station's own
  // slot is then activated by its id.
  ASSERT_TRUE(commander_->Activate(ctx_, {.Network = own_slot}));
  run({follow, "skipped",
       "this station is on other networks; it is not enrolled into the account's by a tick"});
  run({{.AccountToken = Token(), .Move = true},
       "switched",
       "left " + own_network + " for the account's network; it stays saved on this station"});
  EXPECT_EQ(Active().network_id, AccountNetwork());
  // The station's own network and the newly joined one: switching does not discard the network it
  // leaves.
  EXPECT_EQ(Slots().size(), 2u);

  auto nobody = commander_->FollowAccount(ctx_, {.AccountToken = "not-a-token"});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "forbidden: the sign-in names no account");
}

TEST_F(AccountLanes, AMemberActsAsTheAuthorityOnlyWithItsNetworksAccount) {
  // A network whose authority is another device; this station joins it by
  // invite.
  const auto net = svc_->CreateNetwork();
  // Enrols the other device directly through the membership code with the network's own
  // credential, so the daemon under test takes no part in it.
  auto authority = hosted::NewHostedClient(svc_->URL(), net.network_id, net.authority_credential);
  // A separate keystore and data directory keep the other device's keys and files apart from this
  // station's.
  auto ks = keystore::Open(root_ / "other-keys");
  ASSERT_TRUE(membership::Enroll(ctx_, *authority, *ks,
                                 {.device_id = "dev-0123456789ab",
                                  .device_name = "hub",
                                  .platform = "linux",
                                  .data_dir = (root_ / "other").string()}));
  auto invite = authority->MintInvite(ctx_);
  ASSERT_TRUE(invite);
  ASSERT_TRUE(commander_->Enroll(ctx_, {.ControlPlane = "hosted",
                                        .WorkerURL = svc_->URL(),
                                        .NetworkID = net.network_id,
                                        .Invite = invite->invite}));
  const std::string no_token =
      "forbidden: only the network's authority may do this from its own credential; sign in to "
      "the network's account to do it from this device";
  const std::string not_its_account =
      "forbidden: the signed-in account does not administer this network";
  // A token for an account other than the one the fake service was set up with.
  const std::string other_account = accountstest::FakeAccounts::TokenFor("acct-2");
  struct Case {
    std::string what;
    base::Status st;
    std::string want;
  };
  // Reduces a result of any type to its status, so that commands with different answers fit in one
  // table.
  auto status = [](auto res) { return res ? base::Ok() : base::Status(base::Fail(res.error())); };
  // The commands run while this list is built, in order from top to bottom, and the loop only
  // looks at their outcomes. The fixture's own token is refused as well, since this network was
  // created apart from that account's.
  const std::vector<Case> cases = {
      {"rename", commander_->Rename(ctx_, {.DeviceID = "dev-0123456789ab", .Name = "x"}), no_token},
      {"revoke", commander_->Revoke(ctx_, {.DeviceID = "dev-0123456789ab"}), no_token},
      {"invite", status(commander_->Invite(ctx_, {})), no_token},
      {"rename with another account",
       commander_->Rename(
           ctx_, {.DeviceID = "dev-0123456789ab", .Name = "x", .AccountToken = other_account}),
       not_its_account},
      {"invite with this service's account", status(commander_->Invite(ctx_, {Token()})),
       not_its_account},
      {"purpose", status(commander_->SetNetworkPurpose(ctx_, "place")),
       "forbidden: only the network's authority may say what the network is for, and this "
       "device is a member"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.st) << c.what;
    EXPECT_EQ(c.st.error().text(), c.want) << c.what;
    EXPECT_EQ(control::CommandStatus(c.st.error()), 403) << c.what;
  }
  // The other device's record is still there under its old name, so none of the refused renames
  // and revocations wrote anything.
  auto doc = svc_->File(net.network_id, "devices/dev-0123456789ab.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(nlohmann::json::parse(*doc).value("name", ""), "hub");
}

}  // namespace
}  // namespace dovand
