// Two overlay nodes, each an engine in a process of its own in a network
// namespace of its own, whose peers come only from the network kept in a
// (fake) GitHub repository: each enrols as it starts (the first founds the
// network), each sync pass discovers the node's public address from a STUN
// server on the link, publishes it in the node's own device document and
// configures the engine from the documents of the others. No endpoint is
// written by the test.
//
// The test's own namespace is the router between the two: 10.77.1.0/24
// towards a, 10.77.2.0/24 towards b, forwarding between them; the fake
// GitHub and the STUN server listen there.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/sync.h"
#include "documents/documents.h"
#include "github/client.h"
#include "netio/kernel.h"
#include "testing/fake_github.h"
#include "testing/fake_stun.h"
#include "testing/loopback_bridge.h"
#include "testing/node/sides.h"
#include "wireguard/tests/netns.h"

namespace e2e {
namespace {

using namespace overlaynode;
using wireguard::testing::Netns;

constexpr const char* kRepo = "wendle-network";

using nettest::LoopbackBridge;
using nettest::PortOf;

class SyncedNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (auto st = wireguard::testing::EnterOwnNetns(); !st) GTEST_SKIP() << st.error().text();
    gh_ = std::make_unique<githubtest::FakeGitHub>();
    stun_ = std::make_unique<stuntest::FakeStun>("0.0.0.0:0");
    store_ = github::NewClient(gh_->URL(), gh_->token(), gh_->login(), kRepo);
    char tmpl[] = "/tmp/synced-nodes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string pid = std::to_string(::getpid());
    for (int i = 0; i < 2; ++i) {
      auto ns = std::make_unique<Netns>("dvsync" + std::string(1, 'a' + i) + pid);
      ASSERT_TRUE(ns->ok()) << ns->error();
      const std::string here = "dv" + std::string(1, 'a' + i) + pid;
      const std::string net = "10.77." + std::to_string(i + 1);
      std::string out;
      for (const std::string& cmd :
           {"ip link add " + here + " type veth peer name eth0 netns " + ns->name(),
            "ip addr add " + net + ".1/24 dev " + here, "ip link set " + here + " up",
            ns->Exec("ip addr add " + net + ".2/24 dev eth0"), ns->Exec("ip link set eth0 up"),
            ns->Exec("ip route add default via " + net + ".1")}) {
        ASSERT_TRUE(shelltest::Run(cmd, &out)) << cmd << ": " << out;
      }
      bridges_.push_back(std::make_unique<LoopbackBridge>(
          *ns, "127.0.0.1:" + std::to_string(PortOf(gh_->Addr()))));
      ASSERT_NE(bridges_.back()->Port(), 0) << "a loopback port in " << ns->name();
      ns_.push_back(std::move(ns));
    }
    SetForwarding(true);
  }
  void TearDown() override {
    sides_.clear();
    bridges_.clear();
    stun_.reset();
    gh_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetForwarding(bool on) {
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << (on ? "1\n" : "0\n");
  }

  // The router's address on side i's link.
  static std::string Router(int i) { return "10.77." + std::to_string(i + 1) + ".1"; }
  static std::string Host(int i) { return "10.77." + std::to_string(i + 1) + ".2"; }

  // Node i (0: a, 1: b) in its namespace, enrolled in the repository before
  // its engine comes up.
  Side& Enrolled(int i, const std::string& id, const std::string& name) {
    json cfg = ConfigOf(id);
    cfg["stun_servers"] = {Router(i) + ":" + std::to_string(stun_->Port())};
    cfg["control"] = {{"github_url", "http://127.0.0.1:" + std::to_string(bridges_[i]->Port())},
                      {"token", gh_->token()},
                      {"owner", gh_->login()},
                      {"repo", kRepo},
                      {"name", name},
                      {"data_dir", (dir_ / id).string()}};
    std::filesystem::create_directories(dir_ / id);
    auto s = std::make_unique<Side>();
    s->id = id;
    auto n = NodeProcess::Start(cfg, {"ip", "netns", "exec", ns_[i]->name()});
    EXPECT_TRUE(n) << id << ": " << n.error().text();
    if (n) {
      s->node = std::move(*n);
      s->ip = s->node->Ready().value("overlay_ip", "");
      s->pub = s->node->Ready().value("public_key", "");
      s->port = s->node->Ready().value("listen_port", 0);
    }
    sides_.push_back(std::move(s));
    return *sides_.back();
  }

  documents::Device Stored(const std::string& id) {
    auto file = store_->GetFile(ctx_, "devices/" + id + ".json");
    EXPECT_TRUE(file) << file.error().text();
    auto doc = documents::ParseDevice(file ? file->data : "");
    EXPECT_TRUE(doc) << doc.error().text();
    return doc ? *doc : documents::Device{};
  }

  static json Report(Side& s) {
    json r = Must(s, "sync");
    EXPECT_EQ(r.value("error", "?"), "") << r.dump();
    return r.value("report", json::object());
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Netns>> ns_;
  std::vector<std::unique_ptr<LoopbackBridge>> bridges_;
  // Made once the test is in its own namespace, so that they listen there.
  std::unique_ptr<githubtest::FakeGitHub> gh_;
  std::unique_ptr<stuntest::FakeStun> stun_;
  std::shared_ptr<github::Client> store_;
  base::Context ctx_;
  std::vector<std::unique_ptr<Side>> sides_;
};

TEST_F(SyncedNodes, AFounderAndAMemberFindEachOtherFromTheMembershipAlone) {
  Side& a = Enrolled(0, "dev-00000000000a", "hub");
  ASSERT_TRUE(a.node);
  Side& b = Enrolled(1, "dev-00000000000b", "berlin");
  ASSERT_TRUE(b.node);
  EXPECT_EQ(Stored(a.id).role, "authority") << "the first device founds the network";
  EXPECT_EQ(Stored(b.id).role, "member");
  EXPECT_NE(a.ip, b.ip);
  EXPECT_TRUE(Stored(a.id).endpoints.observed.empty()) << "nothing published before a pass";

  // Each pass publishes where its node is seen; the member's first pass
  // finds the authority's address and dials it.
  Report(a);
  Report(b);
  const std::string seen_a = Host(0) + ":" + std::to_string(a.port);
  const std::string seen_b = Host(1) + ":" + std::to_string(b.port);
  EXPECT_EQ(Stored(a.id).endpoints.observed, std::vector<std::string>{seen_a});
  EXPECT_EQ(Stored(b.id).endpoints.observed, std::vector<std::string>{seen_b});
  EXPECT_GE(stun_->Answered(), 2);
  EXPECT_EQ(StateOf(b, a).value("endpoint", ""), seen_a);
  Report(a);
  ASSERT_TRUE(
      Eventually([&] { return !LastHandshake(a, b).empty() && !LastHandshake(b, a).empty(); }, 15s))
      << StateOf(a, b).dump() << " " << StateOf(b, a).dump();
  ExpectEcho(a, b, 7000, "from the hub");
  ExpectEcho(b, a, 7001, "from the member");

  json ra = Report(a);
  EXPECT_EQ(ra.value("connected", -1), 1) << ra.dump();
  EXPECT_TRUE(ra.value("all_connected", false));
  json rb = Report(b);
  EXPECT_EQ(rb.value("connected", -1), 1) << rb.dump();
  EXPECT_FALSE(rb.value("authority_dark", true)) << "the member hears from its authority";
}

}  // namespace
}  // namespace e2e
