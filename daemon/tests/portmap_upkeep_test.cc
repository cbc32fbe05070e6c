// The daemon's port mapping in network namespaces: the daemon runs in a
// client namespace whose default gateway is a second namespace running
// the fake NAT-PMP router.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/home_port.h"
#include "daemon/saved_networks.h"
#include "keystore/keystore.h"
#include "testing/fake_portmap.h"
#include "testing/gateway_lan.h"
#include "testing/membership_fixtures.h"

namespace dovand {
namespace {

namespace fs = std::filesystem;
using portmaptest::FakeNatpmp;
using portmaptest::GatewayLan;

constexpr const char* kSlot = "net-000000000001";

// Waits (in short steps, 10 s at most) for pred.
template <class F>
bool Eventually(F&& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class PortmapDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lan_ = std::make_unique<GatewayLan>("pd");
    if (!lan_->ok()) GTEST_SKIP() << lan_->error();
    ASSERT_TRUE(lan_->gateway().Inside([&] {
      router_ = std::make_unique<FakeNatpmp>(std::string(GatewayLan::kGatewayIP) + ":5351");
    }));
    // This thread, and every thread the daemon starts from it, runs in
    // the client's namespace.
    home_ns_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int client = ::open(("/run/netns/" + lan_->client().name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_ns_, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::setns(client, CLONE_NEWNET), 0);
    ::close(client);

    char tmpl[] = "/tmp/pd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("CORAVEL_KEYSTORE", "file", 1);
    opts_.DataDir = (root_ / "data").string();
    opts_.BackendPort = 8080;
    opts_.BaseURL = "http://127.0.0.1:1";
    opts_.STUNServers = {"127.0.0.1:9"};
    opts_.FrontDoorPort = 0;
    opts_.Portmap = true;
    opts_.Logger = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    slot_ = SlotDir(opts_.DataDir, kSlot);
    fs::create_directories(slot_);
    ASSERT_TRUE(SetActiveSlot(opts_.DataDir, kSlot));
    {
      std::FILE* f = std::fopen((slot_ / "device-id").c_str(), "w");
      std::fputs("dev-b\n", f);
      std::fclose(f);
    }
    Account a;
    a.owner = "acme";
    a.repo = "net";
    ASSERT_TRUE(SaveAccount(slot_, a));
    ASSERT_TRUE(keystore::Open(slot_ / "keys")->SaveToken("dev-b", "ghp_x"));
    ASSERT_TRUE(keystore::Open(slot_ / "keys")->PrivateKey("dev-b"));
    membership::Snapshot snap;
    snap.network = membershiptest::NetworkOf("dev-a");
    snap.devices = {membershiptest::DeviceOf("dev-a", "100.83.0.1", "authority"),
                    membershiptest::DeviceOf("dev-b", "100.83.0.2")};
    ASSERT_TRUE(membership::SaveSnapshot(slot_, snap));
  }

  void TearDown() override {
    if (daemon_) (void)daemon_->Close();
    daemon_.reset();
    ::unsetenv("CORAVEL_KEYSTORE");
    if (home_ns_ >= 0) {
      (void)::setns(home_ns_, CLONE_NEWNET);
      ::close(home_ns_);
    }
    if (!root_.empty()) fs::remove_all(root_);
    router_.reset();
    lan_.reset();
  }

  // Starts the daemon with a start of the port mapping that records every
  // start (its port, its context and its callback) and then runs the real
  // upkeep.
  void StartDaemon(base::Duration home_port_retry = {}) {
    auto d = Daemon::New(opts_);
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = *d;
    daemon_->setHomePortRetry(home_port_retry);
    daemon_->setStartPortmap(
        [this](const base::Context& ctx, uint16_t port, const portmap::OnChange& granted) {
          {
            std::lock_guard lock(mu_);
            starts_.push_back({port, ctx, granted});
          }
          portmap::Maintain(ctx, port, granted);
        });
    ASSERT_TRUE(daemon_->Start());
    ASSERT_TRUE(Eventually([&] { return daemon_->currentState() != "starting"; }));
    ASSERT_EQ(daemon_->currentState(), "running");
  }

  std::string Mapped() {
    auto e = daemon_->currentEngine();
    return e ? e->MappedEndpoint() : "";
  }
  int EnginePort() {
    auto e = daemon_->currentEngine();
    return e ? e->ListenPort() : 0;
  }
  static std::string Granted(int port) { return fmt::format("203.0.113.7:{}", port); }

  struct Start {
    uint16_t port;
    base::Context ctx;
    portmap::OnChange granted;
  };
  std::vector<Start> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

  std::unique_ptr<GatewayLan> lan_;
  std::unique_ptr<FakeNatpmp> router_;
  int home_ns_ = -1;
  fs::path root_, slot_;
  Options opts_;
  std::shared_ptr<Daemon> daemon_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<Start> starts_;
};

TEST_F(PortmapDaemonTest, TheRoutersGrantBecomesTheEnginesMappedEndpoint) {
  StartDaemon();
  const int port = EnginePort();
  ASSERT_TRUE(Eventually([&] { return Mapped() == Granted(port); })) << Mapped();
  auto reqs = router_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].internal_port, port);
  EXPECT_EQ(reqs[0].lease, 7200u);
  EXPECT_TRUE(reqs[0].from.starts_with(std::string(GatewayLan::kClientIP) + ":")) << reqs[0].from;
}

TEST_F(PortmapDaemonTest, NoPortmapAsksTheRouterNothing) {
  opts_.Portmap = false;
  StartDaemon();
  // The port-bound work ran with the bring-up: no upkeep was started.
  EXPECT_TRUE(Starts().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(router_->Received(), 0);
  EXPECT_EQ(Mapped(), "");
}

TEST_F(PortmapDaemonTest, APortMoveMapsTheNewPortAndAnOldGrantIsIgnored) {
  // The remembered home port is taken at start-up: the engine runs on a
  // fallback port until the home port frees.
  auto holder = netio::ListenUDP("udp4", "0.0.0.0:0");
  ASSERT_TRUE(holder);
  const int home = (*holder)->LocalAddr().port();
  ASSERT_TRUE(RememberListenPort(slot_, home));
  StartDaemon(std::chrono::milliseconds(100));
  const int fallback = EnginePort();
  ASSERT_NE(fallback, home);
  ASSERT_TRUE(Eventually([&] { return Mapped() == Granted(fallback); })) << Mapped();

  (void)(*holder)->Close();
  ASSERT_TRUE(Eventually([&] { return EnginePort() == home && Mapped() == Granted(home); }))
      << EnginePort() << " " << Mapped();

  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].port, fallback);
  EXPECT_EQ(starts[1].port, home);
  EXPECT_TRUE(starts[0].ctx.Done());  // the old port's upkeep has ended
  auto reqs = router_->Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs.front().internal_port, fallback);
  EXPECT_EQ(reqs.back().internal_port, home);

  // A grant that arrives late for the old port is not applied; one for the
  // current port is.
  starts[0].granted("198.51.100.1:1");
  EXPECT_EQ(Mapped(), Granted(home));
  starts[0].granted("");
  EXPECT_EQ(Mapped(), Granted(home));
  starts[1].granted("203.0.113.9:4000");
  EXPECT_EQ(Mapped(), "203.0.113.9:4000");
}

TEST_F(PortmapDaemonTest, AnEndpointTheEngineRefusesIsLogged) {
  StartDaemon();
  ASSERT_TRUE(Eventually([&] { return !Starts().empty(); }));
  Starts()[0].granted("not an endpoint");
  std::lock_guard lock(mu_);
  bool logged = false;
  for (const auto& l : lines_) logged |= l.starts_with("portmap: granted endpoint refused: ");
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace dovand
