// Two overlay nodes, each an engine in a process of its own, whose peers
// come from the network kept in a (fake) GitHub repository: each enrols as
// it starts (the first founds the network), each sync pass reads the
// membership and configures the engine, and the two meet over the overlay.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/context.h"
#include "documents/documents.h"
#include "github/client.h"
#include "testing/fake_github.h"
#include "testing/node/sides.h"

namespace e2e {
namespace {

using namespace overlaynode;

constexpr const char* kRepo = "wendle-network";

class SyncedNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/synced-nodes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A node that enrols in the repository before its engine comes up.
  Side Enrolled(const std::string& id, const std::string& name) {
    json cfg = ConfigOf(id);
    cfg["control"] = {
        {"github_url", gh_.URL()}, {"token", gh_.token()}, {"owner", gh_.login()},
        {"repo", kRepo},           {"name", name},         {"data_dir", (dir_ / id).string()}};
    std::filesystem::create_directories(dir_ / id);
    return Start(cfg);
  }

  documents::Device Stored(const std::string& id) {
    auto file = store_->GetFile(ctx_, "devices/" + id + ".json");
    EXPECT_TRUE(file) << file.error().text();
    auto doc = documents::ParseDevice(file ? file->data : "");
    EXPECT_TRUE(doc) << doc.error().text();
    return doc ? *doc : documents::Device{};
  }

  // Writes the node's loopback endpoint into its device document, where
  // its peers look for it.
  void Publish(const Side& s) {
    auto file = store_->GetFile(ctx_, "devices/" + s.id + ".json");
    ASSERT_TRUE(file) << file.error().text();
    auto doc = documents::ParseDevice(file->data);
    ASSERT_TRUE(doc) << doc.error().text();
    doc->endpoints.lan = {LoopbackOf(s.port)};
    auto text = documents::MarshalDocument(*doc);
    ASSERT_TRUE(text);
    auto put =
        store_->PutFile(ctx_, "devices/" + s.id + ".json", *text, file->sha, "publish endpoints");
    ASSERT_TRUE(put) << put.error().text();
  }

  static json Report(Side& s) { return Must(s, "sync").value("report", json::object()); }

  githubtest::FakeGitHub gh_;
  std::shared_ptr<github::Client> store_ =
      github::NewClient(gh_.URL(), gh_.token(), gh_.login(), kRepo);
  base::Context ctx_;
  std::filesystem::path dir_;
};

TEST_F(SyncedNodes, AFounderAndAMemberEnrolSyncAndMeetOverTheOverlay) {
  Side a = Enrolled("dev-00000000000a", "hub");
  ASSERT_TRUE(a.node);
  Side b = Enrolled("dev-00000000000b", "berlin");
  ASSERT_TRUE(b.node);

  EXPECT_EQ(Stored(a.id).role, "authority") << "the first device founds the network";
  EXPECT_EQ(Stored(b.id).role, "member");
  EXPECT_EQ(Stored(a.id).overlay_ip, a.ip);
  EXPECT_EQ(Stored(b.id).overlay_ip, b.ip);
  EXPECT_NE(a.ip, b.ip);

  Publish(a);
  Publish(b);
  json ra = Report(a);
  EXPECT_EQ(ra.value("peers", -1), 1) << ra.dump();
  json rb = Report(b);
  EXPECT_EQ(rb.value("peers", -1), 1) << rb.dump();
  EXPECT_EQ(StateOf(a, b).value("endpoint", ""), LoopbackOf(b.port));
  EXPECT_EQ(StateOf(b, a).value("endpoint", ""), LoopbackOf(a.port));

  // Both dial: should their first handshakes cross, WireGuard's retry
  // after 5 s brings them together.
  ASSERT_TRUE(
      Eventually([&] { return !LastHandshake(a, b).empty() && !LastHandshake(b, a).empty(); }, 15s))
      << StateOf(a, b).dump() << " " << StateOf(b, a).dump();
  ExpectEcho(a, b, 7000, "from the hub");
  ExpectEcho(b, a, 7001, "from the member");

  // The next passes count the peer connected.
  ra = Report(a);
  EXPECT_EQ(ra.value("connected", -1), 1) << ra.dump();
  EXPECT_TRUE(ra.value("all_connected", false));
  rb = Report(b);
  EXPECT_EQ(rb.value("connected", -1), 1) << rb.dump();
  EXPECT_FALSE(rb.value("authority_dark", true)) << "the member hears from its authority";
}

}  // namespace
}  // namespace e2e
