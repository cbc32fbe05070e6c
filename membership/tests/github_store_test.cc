// The documents and the membership over the GitHub store, against the fake
// GitHub on loopback: what lands in the repository, and enrolment and the
// transitions run end to end over it.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "documents/documents.h"
#include "github/client.h"
#include "membership/enroll.h"
#include "membership/membership.h"
#include "membership/tests/test_keystore.h"
#include "membership/transitions.h"
#include "testing/fake_github.h"

namespace membership {

using documents::Device;
using documents::kSchemaVersion;
using documents::ListDeviceIDs;
using documents::MarshalDocument;
using documents::Network;
using documents::ReadDevice;
using documents::ReadNetwork;
using documents::WriteDevice;
using documents::WriteNetwork;
using github::Client;
using store::ErrConflict;

namespace {

using githubtest::FakeGitHub;

// Drives the GitHub client over a fake GitHub server to show that documents, membership reads,
// enrolment and transitions work through it. The fixture tests start from an existing repository
// and write documents directly, then compare what comes back with the stored bytes and commit
// messages. The last test starts with no repository and goes through Enroll, Rename and Revoke
// before reading the outcome with ReadMembership.
constexpr std::string_view kRepo = "wendle-network";

class GitHubClientTest : public ::testing::Test {
 protected:
  // The client is built from the fake's URL, token and login, so gh_ has to be declared before
  // store_: members are constructed in declaration order and destroyed in reverse.
  GitHubClientTest() : store_(gh_.URL(), gh_.token(), gh_.login(), std::string(kRepo)) {
    // These tests call the document writers directly, without Enroll's founding step, so the
    // repository has to be there first.
    gh_.CreateRepo(gh_.login(), kRepo);
  }

  base::Context ctx_;
  FakeGitHub gh_;
  Client store_;
};

TEST_F(GitHubClientTest, DocumentsRoundTrip) {
  Network net;
  net.schema = kSchemaVersion;
  net.name = "home";
  net.created_at = base::WallTime(std::chrono::seconds(1767225600));
  net.authority_device = "dev-000000000001";
  net.overlay_cidr = "100.83.0.0/24";
  net.relay = "null";  // as it reads back
  // An empty version means that the file must not exist yet. The version returned names what was
  // written and has to match the one a later read reports.
  auto nv = WriteNetwork(ctx_, store_, "", net);
  ASSERT_TRUE(nv) << nv.error().text();

  Device hub;
  hub.device_id = "dev-000000000001";
  hub.name = "hub";
  hub.platform = "darwin";
  hub.wg_public_key = base::Base64Encode(std::string(32, '\x01'));
  hub.overlay_ip = "100.83.0.1";
  hub.role = "authority";
  hub.endpoints.lan = {"192.168.1.2:51820"};
  // The copy carries over the hub's key and LAN endpoint. That does no harm here, as only the
  // round trip is tested.
  Device member = hub;
  member.device_id = "dev-000000000002";
  member.name = "member";
  member.overlay_ip = "100.83.0.2";
  member.role = "member";
  ASSERT_TRUE(WriteDevice(ctx_, store_, "", hub));
  auto mv = WriteDevice(ctx_, store_, "", member);
  ASSERT_TRUE(mv) << mv.error().text();
  member.name = "renamed";
  // Passing the version from the first write turns this into an update of that exact file. The
  // commit list below shows it as an update where the others are creates.
  ASSERT_TRUE(WriteDevice(ctx_, store_, *mv, member));

  auto read = ReadNetwork(ctx_, store_);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->doc, net);
  EXPECT_EQ(read->version, *nv);
  auto ids = ListDeviceIDs(ctx_, store_);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"dev-000000000001", "dev-000000000002"}));
  auto back = ReadDevice(ctx_, store_, "dev-000000000002");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->doc, member);

  // What landed in the repository is the documents' own bytes.
  auto stored = gh_.File(gh_.login(), kRepo, "network.json");
  ASSERT_TRUE(stored);
  // Comparing raw bytes shows that the client stores the marshalled text unchanged, which a
  // comparison of parsed documents could miss.
  EXPECT_EQ(*stored, MarshalDocument(net).value());
  std::vector<std::string> messages;
  for (const auto& c : gh_.Commits()) messages.push_back(c.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"coravel: create network.json",
                                                "coravel: create devices/dev-000000000001.json",
                                                "coravel: create devices/dev-000000000002.json",
                                                "coravel: update devices/dev-000000000002.json"}));

  // A second founding of the network loses to the first.
  auto stale = WriteNetwork(ctx_, store_, "", net);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrConflict));
}

TEST_F(GitHubClientTest, AFileGitHubWillNotHandOutIsOneUnreadableDevice) {
  Network net{.schema = kSchemaVersion,
              .name = "home",
              .authority_device = "dev-a",
              .overlay_cidr = "100.83.0.0/24"};
  ASSERT_TRUE(WriteNetwork(ctx_, store_, "", net));
  Device a{.device_id = "dev-a", .overlay_ip = "100.83.0.1", .role = "authority"};
  Device c{.device_id = "dev-c", .overlay_ip = "100.83.0.3", .role = "member"};
  ASSERT_TRUE(WriteDevice(ctx_, store_, "", a));
  ASSERT_TRUE(WriteDevice(ctx_, store_, "", c));
  // Over 1 MB: GitHub answers "encoding" "none" and no content.
  std::string huge = MarshalDocument(Device{.device_id = "dev-b"}).value();
  // Spaces after the opening brace leave the JSON valid, so size alone makes this file unreadable.
  huge.insert(1, FakeGitHub::kMaxContentBytes, ' ');
  // Goes straight into the fake repository, past the client's own write path.
  gh_.PutFile(gh_.login(), kRepo, "devices/dev-b.json", huge);

  auto read = ReadMembership(ctx_, store_);
  // One file that cannot be fetched does not fail the read: dev-a and dev-c are still returned and
  // dev-b is reported beside them.
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->devices.size(), 2u);
  EXPECT_EQ(read->devices[0].device_id, "dev-a");
  EXPECT_EQ(read->devices[1].device_id, "dev-c");
  ASSERT_EQ(read->unreadable.size(), 1u);
  EXPECT_EQ(read->unreadable[0].device_id, "dev-b");
  // The error answers to both kinds. Callers can treat it as a malformed device like the rest, or
  // look further and find that size was the cause.
  EXPECT_TRUE(base::Is(read->unreadable[0].err, documents::ErrMalformedDevice));
  EXPECT_TRUE(base::Is(read->unreadable[0].err, store::ErrTooLarge));
  EXPECT_EQ(read->unreadable[0].err.text(),
            "parse device file: device file cannot be parsed: github: GET devices/dev-b.json: "
            "the content comes in encoding \"none\", not \"base64\": GitHub sends no content "
            "for a file over 1 MB");
}

TEST(GitHubStoreTest, EnrolmentAndTransitionsRunOverIt) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / fmt::format("github_enroll_{}", ::getpid());
  fs::remove_all(root);
  FakeGitHub gh;
  base::Context ctx;
  // No repository is created beforehand, unlike in the fixture above, so the first Enroll has to
  // do it.
  Client store(gh.URL(), gh.token(), gh.login(), std::string(kDefaultRepoName));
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

  // The first device makes the (private) repository and founds the network.
  auto hub = Enroll(ctx, store, keys, config("dev-aaaaaaaaaaaa"));
  ASSERT_TRUE(hub) << hub.error().text();
  EXPECT_EQ(gh.RepoPrivate(gh.login(), kDefaultRepoName), true);
  EXPECT_TRUE(hub->HoldsAuthority());
  auto member = Enroll(ctx, store, keys, config("dev-bbbbbbbbbbbb"));
  ASSERT_TRUE(member) << member.error().text();
  EXPECT_FALSE(member->HoldsAuthority());
  EXPECT_NE(member->self.overlay_ip, hub->self.overlay_ip);

  // Both transitions act with the hub's membership, which holds the authority, on the other
  // device's file. The second works on the file the first has just rewritten, so the checks below
  // need the new name and the revocation to be there together.
  ASSERT_TRUE(Rename(ctx, store, *hub, "dev-bbbbbbbbbbbb", "laptop"));
  ASSERT_TRUE(Revoke(ctx, store, *hub, "dev-bbbbbbbbbbbb"));
  auto read = ReadMembership(ctx, store);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->devices.size(), 2u);
  // Devices come sorted by id, so index 1 is dev-bbbbbbbbbbbb.
  EXPECT_EQ(read->devices[1].name, "laptop");
  EXPECT_TRUE(read->devices[1].revoked);
  EXPECT_EQ(read->network.authority_device, "dev-aaaaaaaaaaaa");
  fs::remove_all(root);
}

}  // namespace
}  // namespace membership
