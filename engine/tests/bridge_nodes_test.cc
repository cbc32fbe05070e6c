// Two overlay nodes on loopback: a curl on A's loopback proxy for B reaches
// B's backend (a server in this process on 127.0.0.1) through B's stamped
// ingress, a denied peer is refused before any byte, and proxied calls
// raise A's demand hook once per device while a call is in flight.
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/server.h"
#include "testing/http_test_server.h"
#include "testing/node/sides.h"
#include "testing/shell.h"

namespace engine {
namespace {

using namespace overlaynode;

std::string Curl(const std::string& args) {
  return shelltest::Output("curl -s --max-time 20 " + args);
}

class BridgeNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ =
        std::make_unique<httptest::Server>([this](http::ResponseWriter& w, http::Request& r) {
          if (r.url.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(800));
          std::lock_guard lk(mu_);
          ++requests_;
          last_ = r.header;
          (void)w.Write("from B's backend");
        });
  }

  void Start(json b_extra = json::object()) {
    a_ = Make("dev-00000000000a", "100.83.1.1", json::object(), {});
    json b_cfg = {{"backend_port", backend_->Port()}};
    b_cfg.update(b_extra);
    b_ = Make("dev-00000000000b", "100.83.1.2", b_cfg, {"-peer-stamp"});
    ASSERT_TRUE(a_.node && b_.node);
    json pb = PeerOf(b_);
    pb["backend_port"] = backend_->Port();
    pb["on_demand"] = true;
    ASSERT_TRUE(Call(a_, "peers " + json::array({pb}).dump()).value("ok", false));
    ASSERT_TRUE(Call(b_, "peers " + json::array({PeerOf(a_)}).dump()).value("ok", false));
    proxy_ = Call(a_, "proxymap")["proxies"].value(b_.id, 0);
    ASSERT_NE(proxy_, 0);
  }

  static Side Make(const std::string& id, const std::string& ip, const json& extra,
                   std::vector<std::string> flags) {
    json cfg = ConfigOf(id, ip);
    cfg.update(extra);
    return overlaynode::Start(cfg, std::move(flags));
  }
  static json PeerOf(const Side& s) { return overlaynode::PeerOf(s, LoopbackOf(s.port)); }
  std::string ViaProxy(const std::string& path, const std::string& extra = "") {
    return Curl(fmt::format("{} http://127.0.0.1:{}{}", extra, proxy_, path));
  }

  std::mutex mu_;  // guards requests_, last_
  int requests_ = 0;
  http::Header last_;
  // After the state its handler writes: members go in reverse order, so the
  // backend's connection threads are joined before mu_ and last_ go, and the
  // nodes that call it are gone before it.
  std::unique_ptr<httptest::Server> backend_;
  Side a_, b_;
  int proxy_ = 0;
};

TEST_F(BridgeNodes, ACurlOnTheLoopbackProxyReachesThePeersBackendStamped) {
  Start();
  std::string out = ViaProxy("/hello", "-H 'X-Coravel-Peer-Device: dev-forged00000'");
  EXPECT_EQ(out, "from B's backend");
  std::string token = Call(b_, "peer-stamp").value("token", "");
  ASSERT_EQ(token.size(), 32u);
  std::lock_guard lk(mu_);
  EXPECT_EQ(last_.Values("X-Coravel-Peer-Token"), std::vector<std::string>{token});
  EXPECT_EQ(last_.Values("X-Coravel-Peer-Address"), std::vector<std::string>{"100.83.1.1"});
  EXPECT_EQ(last_.Values("X-Coravel-Peer-Device"), std::vector<std::string>{"dev-00000000000a"});
}

TEST_F(BridgeNodes, ADeniedPeerIsRefusedBeforeAnyByte) {
  Start({{"denied_peers", {"dev-00000000000a"}}});
  EXPECT_EQ(ViaProxy("/hello"), "");
  json dial = Call(a_, fmt::format("dial 100.83.1.2:{} GET / HTTP/1.0", backend_->Port()));
  // Closed unread: the caller reads nothing, or a reset for what it sent.
  if (dial.value("ok", false)) {
    EXPECT_EQ(dial.value("reply", "?"), "") << dial.dump();
  } else {
    EXPECT_NE(dial.value("error", "").find("connection reset by peer"), std::string::npos)
        << dial.dump();
  }
  std::lock_guard lk(mu_);
  EXPECT_EQ(requests_, 0);
}

TEST_F(BridgeNodes, ProxiedCallsRaiseTheDemandHookOncePerDeviceInFlight) {
  Start();
  ASSERT_TRUE(Call(a_, "demand-hook 1500").value("ok", false));
  auto slow = std::async(std::launch::async, [&] { return ViaProxy("/slow"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ViaProxy("/fast"), "from B's backend");
  bool in_use_seen = false;
  for (int i = 0; i < 20 && !in_use_seen; ++i) {
    in_use_seen = Call(a_, "inuse " + b_.id).value("in_use", false);
    if (!in_use_seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(in_use_seen) << "a call through the proxy is in flight";
  EXPECT_EQ(slow.get(), "from B's backend");
  EXPECT_EQ(Call(a_, "demands")["demands"].value(b_.id, 0), 1);
  // The flows end once both ends have closed.
  bool still = true;
  for (int i = 0; i < 200 && still; ++i) {
    still = Call(a_, "inuse " + b_.id).value("in_use", true);
    if (still) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(still) << "no call is in flight any more";
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(ViaProxy("/again"), "from B's backend");
  for (int i = 0; i < 100 && Call(a_, "demands")["demands"].value(b_.id, 0) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Call(a_, "demands")["demands"].value(b_.id, 0), 2);
}

}  // namespace
}  // namespace engine
