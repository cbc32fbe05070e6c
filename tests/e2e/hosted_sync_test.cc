// The syncer's pass over the hosted store, against the fake hosted service
// on loopback: the membership comes in one address-book request, a change a
// peer writes reaches the daemon through the watch at once, and the
// service's "overloaded" answer stretches the cadence, all without the
// syncer knowing which store it runs on.
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "documents/documents.h"
#include "hosted/client.h"
#include "membership/shared_membership.h"
#include "syncer/syncer.h"
#include "testing/fake_hosted.h"
#include "testing/fake_peer_engine.h"
#include "testing/membership_fixtures.h"

namespace e2e {
namespace {

using documents::Device;
using ::testing::ElementsAre;

// Base64 of 32 copies of c, the length of a WireGuard key: 'a' and 'b' give two different keys of
// 44 characters each.
std::string Key(char c) { return base::Base64Encode(std::string(32, c)); }

// Keeps the engine's order and any duplicates, so an ElementsAre on the result checks the exact
// peer list, not just that an id is in it.
std::vector<std::string> IDs(const std::vector<engine::Peer>& peers) {
  std::vector<std::string> ids;
  for (const auto& p : peers) ids.push_back(p.DeviceID);
  return ids;
}

// The network is founded by the member initializers, SetUp fills it with two devices, and a test
// then calls Make for a syncer that runs as dev-a.
class HostedSync : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hosted-sync-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(documents::WriteNetwork(ctx_, *hub_store_, "", membershiptest::NetworkOf("dev-a")));
    Device a = Doc("dev-a", "100.83.0.1", 'a', "203.0.113.1:51820");
    a.role = "authority";
    ASSERT_TRUE(documents::WriteDevice(ctx_, *hub_store_, "", a));
    ASSERT_TRUE(documents::WriteDevice(ctx_, *hub_store_, "",
                                       Doc("dev-b", "100.83.0.2", 'b', "198.51.100.2:51820")));
  }
  void TearDown() override {
    // Null when the test never got as far as Make. The syncer was given dir_, so it is closed
    // before the directory goes.
    if (syncer_) syncer_->Close();
    std::filesystem::remove_all(dir_);
  }

  Device Doc(std::string id, std::string ip, char key, std::string observed) {
    Device d = membershiptest::DeviceOf(std::move(id), std::move(ip));
    d.name = "name of " + d.device_id;
    d.wg_public_key = Key(key);
    d.backend_port = 8080;
    d.endpoints.observed = {std::move(observed)};
    // Taken from the same manual clock the syncer gets, so a device has age zero until a test
    // moves that clock.
    d.last_seen = clock_.WallNow();
    return d;
  }

  // Needs SetUp's documents: dev-a and the network are read back from the service, so self_sha is
  // the version the service holds.
  syncer::Syncer& Make() {
    auto self = documents::ReadDevice(ctx_, *hub_store_, "dev-a");
    auto net = documents::ReadNetwork(ctx_, *hub_store_);
    EXPECT_TRUE(self && net);
    auto shared = std::make_shared<membership::SharedMembership>(
        membership::Membership{.self = self->doc, .self_sha = self->version, .network = net->doc});
    syncer::SyncerConfig cfg;
    cfg.clock = &clock_;
    cfg.admit_all = true;  // what is tested is the membership read, not admission
    syncer_ = syncer::NewSyncer(hub_store_, engine_, shared, dir_, cfg);
    return *syncer_;
  }

  // Declaration order matters from here: net_ is made by svc_, and hub_store_ needs the URL of the
  // one and the credential of the other.
  base::ManualClock clock_{membershiptest::At("2026-01-01T10:00:00Z")};
  base::Context ctx_;
  hostedtest::FakeHosted svc_;
  hostedtest::FoundedNetwork net_ = svc_.CreateNetwork();
  std::shared_ptr<hosted::HostedClient> hub_store_ =
      hosted::NewHostedClient(svc_.URL(), net_.network_id, net_.authority_credential);
  std::shared_ptr<syncer::testing::FakePeerEngine> engine_ =
      std::make_shared<syncer::testing::FakePeerEngine>();
  std::shared_ptr<syncer::Syncer> syncer_;
  std::filesystem::path dir_;
};

TEST_F(HostedSync, PassesReadTheAddressBookAndAChangeArrivesThroughTheWatch) {
  syncer::Syncer& s = Make();
  // Forgets the requests of SetUp and Make, which read dev-a and the network one by one, so the
  // counts below cover this pass alone.
  svc_.ClearRequests();
  auto first = s.SyncOnce(ctx_);
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_THAT(IDs(engine_->Peers()), ElementsAre("dev-b"));
  EXPECT_EQ(engine_->Peers()[0].Endpoint, "198.51.100.2:51820");
  EXPECT_EQ(svc_.CountRequests("GET", "/membership"), 1);
  EXPECT_EQ(svc_.CountRequests("GET", "devices/dev-b.json"), 0) << "no per-file reads";

  // The member moves; its write reaches the hub's watch, not the next poll.
  auto changed = std::make_shared<base::Notifier>();
  auto [wctx, cancel] = base::WithCancel(ctx_);
  // WatchChanges holds this thread until its context is cancelled, hence cancel before join
  // further down.
  std::thread watch([&, c = wctx] { hub_store_->WatchChanges(c, changed); });
  // Waits up to 2.5 seconds (500 times 5 ms) for the service to see the watch, so that the write
  // below happens while it is open.
  for (int i = 0; i < 500 && svc_.WatchesOpen() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A second client with its own credential, so the change comes from outside the store the syncer
  // uses.
  auto member_store =
      hosted::NewHostedClient(svc_.URL(), net_.network_id, svc_.AddCredential(net_.network_id));
  auto b = documents::ReadDevice(ctx_, *member_store, "dev-b");
  ASSERT_TRUE(b);
  b->doc.endpoints.observed = {"198.51.100.9:51820"};
  ASSERT_TRUE(documents::WriteDevice(ctx_, *member_store, b->version, b->doc));
  EXPECT_TRUE(changed->WaitFor(ctx_, base::seconds(1)));
  // Asked while the watch still runs; after cancel and join it would say nothing about a live one.
  EXPECT_TRUE(hub_store_->WatchHealthy());
  cancel();
  watch.join();

  auto second = s.SyncOnce(ctx_);
  ASSERT_FALSE(second.err) << second.err.text();
  EXPECT_EQ(engine_->Peers()[0].Endpoint, "198.51.100.9:51820");
  // The true stands for a healthy watch and is passed by hand, as the real one has already been
  // stopped.
  EXPECT_EQ(s.NextInterval(second.report, second.err, true), base::minutes(30))
      << "a healthy watch lets a calm network poll at the watched interval";
}

TEST_F(HostedSync, AnOverloadedServiceStretchesTheCadence) {
  syncer::Syncer& s = Make();
  // Set only after Make, whose own reads would otherwise meet these failures.
  svc_.FailNext(503, "", 4);
  auto out = s.SyncOnce(ctx_);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(base::Is(out.err, hosted::ErrOverloaded)) << out.err.text();
  EXPECT_TRUE(base::Is(out.err, syncer::ErrOverloaded)) << "one sentinel";
  EXPECT_GE(s.NextInterval(out.report, out.err, false), base::seconds(60));
}

}  // namespace
}  // namespace e2e
