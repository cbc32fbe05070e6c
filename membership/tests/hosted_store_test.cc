// Enrolment, the transitions and the membership reader over the hosted
// store, against the fake hosted service on loopback: they run unchanged, as
// over the GitHub store, reading through the address book while the service
// offers it and file by file while it does not.
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hosted/client.h"
#include "membership/enroll.h"
#include "membership/membership.h"
#include "membership/tests/test_keystore.h"
#include "membership/transitions.h"
#include "testing/fake_hosted.h"

namespace membership {
namespace {

using hostedtest::FakeHosted;

TEST(HostedStoreTest, EnrolmentTransitionsAndReadsRunOverIt) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / fmt::format("hosted_enroll_{}", ::getpid());
  fs::remove_all(root);
  FakeHosted svc;
  base::Context ctx;
  TestKeystore keys;
  auto config = [&](std::string id) {
    EnrollConfig c;
    c.device_id = id;
    c.device_name = "name of " + id;
    c.platform = "darwin";
    c.backend_port = 3000;
    c.front_door_port = 3737;
    c.data_dir = (root / id).string();
    return c;
  };

  // The founder holds the authority's credential; the member enrols with
  // an invite and reads and writes with its own.
  auto founded = hosted::FoundHostedNetwork(ctx, svc.URL());
  ASSERT_TRUE(founded) << founded.error().text();
  auto hub_store =
      hosted::NewHostedClient(svc.URL(), founded->network_id, founded->authority_credential);
  auto hub = Enroll(ctx, *hub_store, keys, config("dev-aaaaaaaaaaaa"));
  ASSERT_TRUE(hub) << hub.error().text();
  EXPECT_TRUE(hub->HoldsAuthority());

  auto invite = hub_store->MintInvite(ctx);
  ASSERT_TRUE(invite) << invite.error().text();
  auto cred = hosted::EnrollWithInvite(ctx, svc.URL(), founded->network_id, invite->invite,
                                       "dev-bbbbbbbbbbbb");
  ASSERT_TRUE(cred) << cred.error().text();
  auto member_store = hosted::NewHostedClient(svc.URL(), founded->network_id, *cred);
  auto member = Enroll(ctx, *member_store, keys, config("dev-bbbbbbbbbbbb"));
  ASSERT_TRUE(member) << member.error().text();
  EXPECT_FALSE(member->HoldsAuthority());
  EXPECT_NE(member->self.overlay_ip, hub->self.overlay_ip);

  ASSERT_TRUE(Rename(ctx, *hub_store, *hub, "dev-bbbbbbbbbbbb", "laptop"));
  ASSERT_TRUE(Revoke(ctx, *hub_store, *hub, "dev-bbbbbbbbbbbb"));

  svc.ClearRequests();
  auto read = ReadMembership(ctx, *member_store);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->devices.size(), 2u);
  EXPECT_EQ(read->devices[1].name, "laptop");
  EXPECT_TRUE(read->devices[1].revoked);
  EXPECT_EQ(read->network.authority_device, "dev-aaaaaaaaaaaa");
  EXPECT_EQ(svc.Requests().size(), 1u) << "one address-book request reads it all";

  // A worker without the address book: read file by file, as over GitHub.
  svc.SetMembershipRoute(false);
  auto old = hosted::NewHostedClient(svc.URL(), founded->network_id, *cred);
  auto per_file = ReadMembership(ctx, *old);
  ASSERT_TRUE(per_file) << per_file.error().text();
  EXPECT_EQ(per_file->devices.size(), 2u);
  EXPECT_GT(svc.CountRequests("GET", "devices/dev-aaaaaaaaaaaa.json"), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace membership
