// Two overlay nodes, each an engine in a process of its own in a network
// namespace of its own, enrolled in one network kept in a (fake) GitHub
// repository, with a STUN server on their links: the fixture of the tests
// whose peers come only from sync passes.
//
// The test's own namespace is the router between the two: 10.77.1.0/24
// towards a, 10.77.2.0/24 towards b, forwarding between them; the fake
// GitHub and the STUN server listen there. Servers of the test's namespace
// reach a node's loopback through a LoopbackBridge.
#pragma once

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
#include "testing/fake_relay.h"
#include "testing/fake_stun.h"
#include "testing/loopback_bridge.h"
#include "testing/node/sides.h"
#include "wireguard/tests/netns.h"

namespace e2e {

using namespace overlaynode;
using wireguard::testing::Netns;

inline constexpr const char* kRepo = "wendle-network";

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
      auto linked = nettest::LinkToHere(*ns, "dv" + std::string(1, 'a' + i) + pid,
                                        "10.77." + std::to_string(i + 1));
      ASSERT_TRUE(linked) << linked.error().text();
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
    relay_.reset();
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
  // settings: more of the control section (the syncer's durations).
  Side& Enrolled(int i, const std::string& id, const std::string& name,
                 const json& settings = json::object()) {
    json cfg = ConfigOf(id);
    cfg["stun_servers"] = {Router(i) + ":" + std::to_string(stun_->Port())};
    cfg["control"] = {{"github_url", "http://127.0.0.1:" + std::to_string(bridges_[i]->Port())},
                      {"token", gh_->token()},
                      {"owner", gh_->login()},
                      {"repo", kRepo},
                      {"name", name},
                      {"data_dir", (dir_ / id).string()},
                      // Every listed device is admitted unless a test asks
                      // for the admission ledger ("admit_all": false).
                      {"admit_all", true}};
    cfg["control"].update(settings);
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

  // The fake relay in the test's namespace, and a loopback URL of it in
  // each node's namespace.
  void StartRelay() {
    relay_ = std::make_unique<relaytest::FakeRelay>();
    for (const auto& ns : ns_) {
      bridges_.push_back(
          std::make_unique<LoopbackBridge>(*ns, "127.0.0.1:" + std::to_string(relay_->Port())));
      ASSERT_NE(bridges_.back()->Port(), 0) << "a loopback port in " << ns->name();
      relay_urls_.push_back("ws://127.0.0.1:" + std::to_string(bridges_.back()->Port()) + "/relay");
    }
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
  std::unique_ptr<relaytest::FakeRelay> relay_;  // made by StartRelay
  std::vector<std::string> relay_urls_;          // by node
  std::shared_ptr<github::Client> store_;
  base::Context ctx_;
  std::vector<std::unique_ptr<Side>> sides_;
};

}  // namespace e2e
