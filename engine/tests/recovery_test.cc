// Path recovery: Rebind, MoveListenPort, RebindPeer and Redial on the
// recording device (every set, get and bind update seen, failures on
// demand, the 180 s and 5 s rules on a manual clock, the pokes read off the
// overlay interface), and the port moves on the real device against UDP
// sockets on loopback that hold the ports it wants.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "bindstack/addresses.h"
#include "engine/engine.h"
#include "engine/keys.h"
#include "engine/tests/peer_fixtures.h"
#include "engine/tests/recording_device.h"
#include "engine/tests/recording_parts.h"
#include "netio/kernel.h"

namespace engine {
namespace {

using testing::DeviceScript;
using testing::PartsLog;
using testing::RecordingMaker;
using testing::RecordingParts;

// What the device around the recording one saw and is told to do.
struct Faults {
  std::mutex mu;  // guards every field
  std::condition_variable cv;
  std::vector<std::string> ops;    // "set <text>", "get", "bind update"
  std::set<std::string> failSets;  // set texts that fail with "boom"
  bool failBindUpdate = false;
  // Runs before each set text reaches the device.
  std::function<void(std::string_view text)> beforeSet;
  // Stands in for the device's bind update when given.
  std::function<base::Status(WgDevice& device)> bindUpdate;
  std::vector<std::string> poked;  // "ip:port" of every poke the overlay sent, in order
  int anyPort = 40404;             // the port a scripted device binds for listen_port=0

  std::vector<std::string> Ops() {
    std::lock_guard lk(mu);
    return ops;
  }
  void Clear() {
    std::lock_guard lk(mu);
    ops.clear();
  }
};

// The one-byte poke inside an IPv4/UDP packet, as "ip:port"; "" for any
// other packet.
std::string PokeIn(const uint8_t* p, size_t n) {
  if (n < 20 || (p[0] >> 4) != 4 || p[9] != 17) return "";
  size_t ihl = (p[0] & 0x0f) * 4u;
  if (n < ihl + 8) return "";
  int port = p[ihl + 2] << 8 | p[ihl + 3];
  size_t udp_len = static_cast<size_t>(p[ihl + 4] << 8 | p[ihl + 5]);
  std::string to = fmt::format("{}.{}.{}.{}:{}", p[16], p[17], p[18], p[19], port);
  if (udp_len != 9 || n < ihl + 9 || p[ihl + 8] != 0) return to + " (not a poke)";
  return to;
}

// The recording device inside a layer that logs every operation in one
// order, fails what it is told to, and, when the device is scripted, gives
// its get text the port that the set operations asked for (the port asked
// for even when opening it failed, as the real device's get text does) and
// reads the packets the overlay sends.
class FaultyDevice final : public WgDevice {
 public:
  FaultyDevice(std::unique_ptr<WgDevice> inner, std::shared_ptr<Faults> faults,
               std::shared_ptr<DeviceScript> script, std::shared_ptr<wireguard::Tun> tun)
      : inner_(std::move(inner)), faults_(std::move(faults)), script_(std::move(script)) {
    if (tun) reader_ = std::thread([this, tun] { readPokes(*tun); });
  }
  ~FaultyDevice() override { Close(); }

  base::Status IpcSet(std::string_view text) override {
    std::function<void(std::string_view)> before;
    bool fail;
    {
      std::lock_guard lk(faults_->mu);
      faults_->ops.push_back(fmt::format("set {}", text));
      before = faults_->beforeSet;
      fail = faults_->failSets.count(std::string(text)) > 0;
    }
    if (before) before(text);
    base::Status st = fail ? base::Status(base::Failf("boom")) : inner_->IpcSet(text);
    if (reader_.joinable() && text.starts_with("listen_port=")) {
      int asked = std::stoi(std::string(text.substr(12)));
      int now = st && asked == 0 ? faults_->anyPort : asked;
      std::lock_guard lk(script_->mu);
      std::string& s = script_->state;
      size_t at = s.find("listen_port="), end = s.find('\n', at);
      s.replace(at, end - at, fmt::format("listen_port={}", now));
    }
    return st;
  }
  base::Result<std::string> IpcGet() override {
    {
      std::lock_guard lk(faults_->mu);
      faults_->ops.push_back("get");
    }
    return inner_->IpcGet();
  }
  base::Status Up() override { return inner_->Up(); }
  base::Status BindUpdate() override {
    std::function<base::Status(WgDevice&)> instead;
    bool fail;
    {
      std::lock_guard lk(faults_->mu);
      faults_->ops.push_back("bind update");
      instead = faults_->bindUpdate;
      fail = faults_->failBindUpdate;
    }
    if (instead) return instead(*inner_);
    if (fail) return base::Failf("boom");
    return inner_->BindUpdate();
  }
  bool ExpireSession(const wireguard::Key& k) override { return inner_->ExpireSession(k); }
  bool InitiateHandshake(const wireguard::Key& k) override { return inner_->InitiateHandshake(k); }
  void Close() override {
    inner_->Close();  // closes the packet interface, which ends the reader
    if (reader_.joinable()) reader_.join();
  }

 private:
  void readPokes(wireguard::Tun& tun) {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto n = tun.Read(wireguard::MutableBytes(buf.data(), buf.size()));
      if (!n) return;
      std::string to = PokeIn(buf.data(), *n);
      if (to.empty()) continue;
      std::lock_guard lk(faults_->mu);
      faults_->poked.push_back(to);
      faults_->cv.notify_all();
    }
  }

  std::unique_ptr<WgDevice> inner_;
  std::shared_ptr<Faults> faults_;
  std::shared_ptr<DeviceScript> script_;
  std::thread reader_;
};

DeviceMaker FaultyMaker(std::shared_ptr<Faults> faults, std::shared_ptr<DeviceScript> script,
                        bool real) {
  return [=](std::shared_ptr<wireguard::Tun> tun, std::shared_ptr<wireguard::Bind> bind,
             wireguard::Logger logger) -> base::Result<std::unique_ptr<WgDevice>> {
    auto inner = RecordingMaker(script, real)(tun, std::move(bind), std::move(logger));
    if (!inner) return base::Fail(inner.error());
    return std::unique_ptr<WgDevice>(
        std::make_unique<FaultyDevice>(std::move(*inner), faults, script, real ? nullptr : tun));
  };
}

using testing::CloseOnClock;
using testing::Hex;
using testing::Key;
using testing::MakePeer;
using testing::NewKey;
using testing::SelfConfig;

std::string UpdateBlock(const Key& k, const std::string& endpoint) {
  return "public_key=" + Hex(k.pub) + "\nupdate_only=true\nendpoint=" + endpoint +
         "\npersistent_keepalive_interval=25\n";
}
std::string ProbeBlock(const Key& k, std::string_view id) {
  return UpdateBlock(k, bindstack::ProbeEndpointFor(id).String());
}

bool PortHeld(int port) {
  return !netio::ListenUDP("udp4", fmt::format("0.0.0.0:{}", port)) &&
         !netio::ListenUDP("udp6", fmt::format("[::]:{}", port), {.v6_only = true});
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = NewKey();
    cfg_ = SelfConfig(self_);
  }

  // An engine on the scripted device (real: on a real device and sockets),
  // with what New did forgotten. The marker peer is always there.
  std::shared_ptr<Engine> Make(bool real = false) {
    cfg_.Peers.push_back(MakePeer("dev-m", marker_, "100.83.0.99"));
    auto e = New(&cfg_, {withDeviceMaker(FaultyMaker(faults_, script_, real)), withClock(clock_),
                         withParts(std::make_shared<RecordingParts>(log_))});
    EXPECT_TRUE(e) << e.error().text();
    faults_->Clear();
    return e ? *e : nullptr;
  }

  // Close on the manual clock: the pause after the drain is stepped over.
  void Finish(const std::shared_ptr<Engine>& e) { (void)CloseOnClock(*e, clock_); }

  // The pokes the overlay sent since the last call. The marker peer is
  // poked last and its poke waited for: datagrams leave the interface in
  // order, so anything sent before it has been read by then.
  std::vector<std::string> Poked(const std::shared_ptr<Engine>& e) {
    EXPECT_TRUE(e->Poke("dev-m"));
    std::unique_lock lk(faults_->mu);
    auto& p = faults_->poked;
    bool seen = faults_->cv.wait_for(lk, std::chrono::seconds(10), [&] {
      return std::find(p.begin(), p.end(), kMarker) != p.end();
    });
    EXPECT_TRUE(seen) << "the marker poke left the interface";
    auto at = std::find(p.begin(), p.end(), kMarker);
    std::vector<std::string> before(p.begin(), at);
    p.erase(p.begin(), at == p.end() ? at : at + 1);
    return before;
  }

  // A handshake `ago` before the clock's wall time, as the device prints it.
  std::string HandshakeLines(base::Duration ago) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  (clock_.WallNow() - ago).time_since_epoch())
                  .count();
    return fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", ns / 1000000000,
                       ns % 1000000000);
  }

  static constexpr const char* kMarker = "100.83.0.99:9";
  Key self_, marker_ = NewKey();
  Config cfg_;
  base::ManualClock clock_;
  std::shared_ptr<DeviceScript> script_ = std::make_shared<DeviceScript>();
  std::shared_ptr<Faults> faults_ = std::make_shared<Faults>();
  std::shared_ptr<PartsLog> log_ = std::make_shared<PartsLog>();
};

using Ops = std::vector<std::string>;

TEST_F(Recovery, MoveListenPortChecksThePortFirstAndLeavesTheCurrentOneAlone) {
  auto e = Make();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->MoveListenPort(51820)) << "the current port";
  EXPECT_EQ(faults_->Ops(), Ops{}) << "the device is not touched";
  EXPECT_EQ(Poked(e), Ops{});

  e->StopAccepting();
  // Checked before the lock: a closed engine still says the port is wrong.
  for (int port : {0, 65536, -1}) {
    EXPECT_EQ(e->MoveListenPort(port).error().text(),
              fmt::format("engine: move listen port: {} is not a port", port));
  }
  EXPECT_EQ(e->MoveListenPort(5000).error().text(),
            "engine: move listen port: the engine is closed");
  EXPECT_EQ(faults_->Ops(), Ops{});
  Finish(e);
}

TEST_F(Recovery, MoveListenPortFallsBackStepByStepAndReportsWhereTheDeviceStands) {
  Key a = NewKey(), b = NewKey();
  struct Case {
    std::string name;
    std::set<std::string> fail;
    bool failGet = false;
    std::string want;  // the error's text; "" for none
    Ops ops;
    int port;  // ListenPort afterwards
    Ops pokes;
  };
  const std::string probe_a = ProbeBlock(a, "dev-a");
  std::vector<Case> cases = {
      {"moved",
       {},
       false,
       "",
       {"set listen_port=5000\n", "get", "set " + probe_a},
       5000,
       {"100.83.0.2:9"}},
      {"back on the old port",
       {"listen_port=5000\n"},
       false,
       "engine: move listen port to 5000: boom",
       {"set listen_port=5000\n", "set listen_port=51820\n", "get"},
       51820,
       {}},
      {"on any port",
       {"listen_port=5000\n", "listen_port=51820\n"},
       false,
       "engine: move listen port to 5000: boom\nengine: back to 51820: boom",
       {"set listen_port=5000\n", "set listen_port=51820\n", "set listen_port=0\n", "get"},
       40404,
       {}},
      // The device's get text would name port 0 as configured; nothing is
      // bound, and nothing is read.
      {"on no port",
       {"listen_port=5000\n", "listen_port=51820\n", "listen_port=0\n"},
       false,
       "engine: move listen port to 5000: boom\nengine: back to 51820: boom\nengine: any port: "
       "boom",
       {"set listen_port=5000\n", "set listen_port=51820\n", "set listen_port=0\n"},
       0,
       {}},
      {"the bound port unread",
       {},
       true,
       "engine: move listen port: read device state: boom",
       {"set listen_port=5000\n", "get"},
       51820,
       {}},
      {"probing refused",
       {probe_a},
       false,
       "engine: move listen port: probe every candidate again: boom",
       {"set listen_port=5000\n", "get", "set " + probe_a},
       5000,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<DeviceScript>();  // one script per device
    cfg_.Peers = {MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1", {"10.0.0.1:1"}),
                  MakePeer("dev-b", b, "100.83.0.3", "192.0.2.2:1")};
    auto e = Make();
    ASSERT_TRUE(e);
    {
      std::lock_guard lk(faults_->mu);
      faults_->failSets = c.fail;
    }
    {
      std::lock_guard lk(script_->mu);
      script_->failGet = c.failGet;
    }
    auto st = e->MoveListenPort(5000);
    EXPECT_EQ(st ? "" : st.error().text(), c.want);
    EXPECT_EQ(faults_->Ops(), c.ops);
    EXPECT_EQ(e->ListenPort(), c.port);
    EXPECT_EQ(Poked(e), c.pokes);
    {
      std::lock_guard lk(script_->mu);
      script_->failGet = false;
    }
    faults_->failSets.clear();
    Finish(e);
  }
}

TEST_F(Recovery, MoveListenPortToATakenPortFallsBackOnTheRealDevice) {
  cfg_.ListenPort = 0;
  auto e = Make(/*real=*/true);
  ASSERT_TRUE(e);
  const int home = e->ListenPort();
  ASSERT_GT(home, 0);
  auto taker = netio::ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(taker);
  const int taken = taker->get()->LocalAddr().port();

  auto st = e->MoveListenPort(taken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(fmt::format("engine: move listen port to {}: ", taken)))
      << st.error().text();
  EXPECT_EQ(st.error().text().find('\n'), std::string::npos)
      << "the old port was had again: " << st.error().text();
  EXPECT_EQ(e->ListenPort(), home);
  EXPECT_TRUE(PortHeld(home)) << "the device sits on its old port again";

  // This time the old port is taken too while the device is off it: any
  // free port, which ListenPort names and the device really holds.
  std::shared_ptr<netio::UDPConn> home_taker;
  {
    std::lock_guard lk(faults_->mu);
    faults_->beforeSet = [&](std::string_view text) {
      if (text == fmt::format("listen_port={}\n", home)) {
        auto t = netio::ListenUDP("udp4", fmt::format("127.0.0.1:{}", home));
        if (t) home_taker = *t;
      }
    };
  }
  st = e->MoveListenPort(taken);
  ASSERT_FALSE(st);
  ASSERT_TRUE(home_taker) << "the old port was free to take while the device was off it";
  std::string text = st.error().text();
  size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  EXPECT_TRUE(text.starts_with(fmt::format("engine: move listen port to {}: ", taken))) << text;
  EXPECT_TRUE(text.substr(nl + 1).starts_with(fmt::format("engine: back to {}: ", home))) << text;
  const int now = e->ListenPort();
  EXPECT_NE(now, 0);
  EXPECT_NE(now, home);
  EXPECT_NE(now, taken);
  EXPECT_TRUE(PortHeld(now));

  // A free port is simply taken.
  int free_port = 0;
  {
    auto probe = netio::ListenUDP("udp4", "0.0.0.0:0");
    free_port = probe->get()->LocalAddr().port();
  }
  {
    std::lock_guard lk(faults_->mu);
    faults_->beforeSet = nullptr;
  }
  ASSERT_TRUE(e->MoveListenPort(free_port));
  EXPECT_EQ(e->ListenPort(), free_port);
  EXPECT_TRUE(PortHeld(free_port));
  EXPECT_FALSE(PortHeld(now)) << "the port it left is free";
  Finish(e);
}

TEST_F(Recovery, RebindReopensTheSocketsAndSendsEveryProbingPeerBackToItsCandidates) {
  Key a = NewKey(), b = NewKey(), d = NewKey();
  cfg_.Peers = {MakePeer("dev-b", b, "100.83.0.3", "192.0.2.2:1")};
  auto e = Make();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Rebind());
  EXPECT_EQ(faults_->Ops(), Ops{"bind update"}) << "no peer is probing";
  EXPECT_EQ(Poked(e), Ops{});

  std::vector<Peer> peers = {
      MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1", {"10.0.0.1:1"}), cfg_.Peers[0],
      MakePeer("dev-d", d, "100.83.0.5", "", {"192.0.2.4:1", "10.0.0.4:1", "10.0.0.5:1"}),
      cfg_.Peers[1]};
  ASSERT_TRUE(e->SetPeers(peers));
  faults_->Clear();
  ASSERT_TRUE(e->Rebind());
  EXPECT_EQ(faults_->Ops(),
            (Ops{"bind update", "set " + ProbeBlock(a, "dev-a") + ProbeBlock(d, "dev-d")}));
  EXPECT_EQ(Poked(e), (Ops{"100.83.0.2:9", "100.83.0.5:9"}));
  EXPECT_EQ(e->ListenPort(), 51820);

  faults_->failSets = {ProbeBlock(a, "dev-a") + ProbeBlock(d, "dev-d")};
  EXPECT_EQ(e->Rebind().error().text(), "engine: rebind: probe every candidate again: boom");
  EXPECT_EQ(Poked(e), Ops{}) << "no poke after a failed set";
  e->StopAccepting();
  EXPECT_EQ(e->Rebind().error().text(), "engine: rebind: the engine is closed");
  Finish(e);
}

TEST_F(Recovery, ARebindThatCannotHaveItsPortAgainMovesToAnyFreePort) {
  Key a = NewKey();
  cfg_.Peers = {MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1", {"10.0.0.1:1"})};
  auto e = Make();
  ASSERT_TRUE(e);
  faults_->failBindUpdate = true;
  EXPECT_EQ(e->Rebind().error().text(), "engine: rebind: boom; the engine moved to port 40404");
  EXPECT_EQ(faults_->Ops(),
            (Ops{"bind update", "set listen_port=0\n", "get", "set " + ProbeBlock(a, "dev-a")}));
  EXPECT_EQ(e->ListenPort(), 40404);
  EXPECT_EQ(Poked(e), Ops{"100.83.0.2:9"}) << "the peers hear from the new port";

  // Not even any port: no sockets, ListenPort 0, nothing probed.
  faults_->Clear();
  faults_->failSets = {"listen_port=0\n"};
  EXPECT_EQ(e->Rebind().error().text(), "engine: rebind: boom\nengine: any port: boom");
  EXPECT_EQ(faults_->Ops(), (Ops{"bind update", "set listen_port=0\n"}));
  EXPECT_EQ(e->ListenPort(), 0);
  EXPECT_EQ(Poked(e), Ops{});
  Finish(e);
}

TEST_F(Recovery, ARebindThatLosesItsPortOnTheRealDeviceEndsOnAPortItHolds) {
  cfg_.ListenPort = 0;
  auto e = Make(/*real=*/true);
  ASSERT_TRUE(e);
  const int home = e->ListenPort();
  auto taker = netio::ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(taker);
  const int taken = taker->get()->LocalAddr().port();
  // The reopen fails as the real device's does when its port is gone: the
  // sockets closed, and a get text that names a port it does not hold.
  std::string said;
  faults_->bindUpdate = [&](WgDevice& device) {
    base::Status st = device.IpcSet(fmt::format("listen_port={}\n", taken));
    if (auto state = device.IpcGet()) said = state->substr(state->find("listen_port="));
    return st;
  };
  auto st = e->Rebind();
  ASSERT_FALSE(st);
  ASSERT_TRUE(said.starts_with(fmt::format("listen_port={}\n", taken)))
      << "the premise: the get text names the lost port";
  const int now = e->ListenPort();
  EXPECT_TRUE(st.error().text().starts_with("engine: rebind: ")) << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with(fmt::format("; the engine moved to port {}", now)))
      << st.error().text();
  EXPECT_NE(now, taken);
  EXPECT_NE(now, 0);
  EXPECT_TRUE(PortHeld(now));
  EXPECT_TRUE(home == now || !PortHeld(home));
  Finish(e);
}

TEST_F(Recovery, RebindPeerProbesOnlyAPeerWithCandidates) {
  Key a = NewKey(), b = NewKey(), c = NewKey();
  cfg_.Peers = {MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1", {"10.0.0.1:1"}),
                MakePeer("dev-b", b, "100.83.0.3", "192.0.2.2:1"),
                MakePeer("dev-c", c, "100.83.0.4")};
  auto e = Make();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->RebindPeer("dev-b")) << "one candidate";
  EXPECT_TRUE(e->RebindPeer("dev-c")) << "none";
  EXPECT_EQ(faults_->Ops(), Ops{});
  EXPECT_EQ(Poked(e), Ops{});

  ASSERT_TRUE(e->RebindPeer("dev-a"));
  EXPECT_EQ(faults_->Ops(), Ops{"set " + ProbeBlock(a, "dev-a")});
  EXPECT_EQ(Poked(e), Ops{"100.83.0.2:9"});

  EXPECT_EQ(e->RebindPeer("dev-z").error().text(), "engine: rebind peer: no peer \"dev-z\"");
  faults_->failSets = {ProbeBlock(a, "dev-a")};
  EXPECT_EQ(e->RebindPeer("dev-a").error().text(),
            "engine: rebind peer dev-a: probe every candidate again: boom");
  EXPECT_EQ(Poked(e), Ops{});
  e->StopAccepting();
  EXPECT_EQ(e->RebindPeer("dev-a").error().text(), "engine: rebind peer: the engine is closed");
  Finish(e);
}

TEST_F(Recovery, RedialLeavesASessionOfAtMost180SecondsAndBouncesAnOlderOne) {
  Key a = NewKey();
  cfg_.Peers = {MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1")};
  const std::string bounce =
      "set public_key=" + Hex(a.pub) + "\nremove=true\npublic_key=" + Hex(a.pub) +
      "\nallowed_ip=100.83.0.2/32\nendpoint=192.0.2.1:1\npersistent_keepalive_interval=25\n";
  struct Case {
    std::string name;
    std::optional<base::Duration> ago;  // none: never a handshake
    bool bounced;
  };
  std::vector<Case> cases = {
      {"179 s", base::seconds(179), false},
      {"exactly 180 s", base::seconds(180), false},
      {"a little past 180 s", base::seconds(180) + base::milliseconds(1), true},
      {"never", std::nullopt, true},
  };
  auto e = Make();
  ASSERT_TRUE(e);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_->SetState("listen_port=51820\npublic_key=" + Hex(a.pub) + "\n" +
                      (c.ago ? HandshakeLines(*c.ago) : ""));
    faults_->Clear();
    ASSERT_TRUE(e->Redial("dev-a"));
    EXPECT_EQ(faults_->Ops(), (c.bounced ? Ops{"get", bounce} : Ops{"get"}));
    EXPECT_EQ(Poked(e), c.bounced ? Ops{"100.83.0.2:9"} : Ops{});
  }

  // The same session crosses the line as the clock moves on.
  script_->SetState("listen_port=51820\npublic_key=" + Hex(a.pub) + "\n" +
                    HandshakeLines(base::seconds(180)));
  faults_->Clear();
  ASSERT_TRUE(e->Redial("dev-a"));
  clock_.Advance(base::milliseconds(1));
  ASSERT_TRUE(e->Redial("dev-a"));
  EXPECT_EQ(faults_->Ops(), (Ops{"get", "get", bounce}));
  EXPECT_EQ(Poked(e), Ops{"100.83.0.2:9"});
  Finish(e);
}

TEST_F(Recovery, RedialWithinFiveSecondsOfARepointOnlyPokes) {
  Key a = NewKey();
  cfg_.Peers = {MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1")};
  auto e = Make();
  ASSERT_TRUE(e);
  // No live session: the re-point expires the keys and stamps the time.
  script_->SetState("listen_port=51820\npublic_key=" + Hex(a.pub) + "\n");
  ASSERT_TRUE(e->SetPeers({MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:2"), cfg_.Peers[1]}));
  ASSERT_EQ(script_->Expired(), Ops{Hex(a.pub)});
  faults_->Clear();

  clock_.Advance(base::seconds(5) - base::milliseconds(1));
  ASSERT_TRUE(e->Redial("dev-a"));
  EXPECT_EQ(faults_->Ops(), Ops{"get"});
  EXPECT_EQ(Poked(e), Ops{"100.83.0.2:9"});

  clock_.Advance(base::milliseconds(1));
  faults_->Clear();
  ASSERT_TRUE(e->Redial("dev-a"));
  EXPECT_EQ(faults_->Ops(),
            (Ops{"get", "set public_key=" + Hex(a.pub) + "\nremove=true\npublic_key=" + Hex(a.pub) +
                            "\nallowed_ip=100.83.0.2/32\nendpoint=192.0.2.1:2\n"
                            "persistent_keepalive_interval=25\n"}));
  EXPECT_EQ(Poked(e), Ops{"100.83.0.2:9"});
  Finish(e);
}

TEST_F(Recovery, RedialFailuresNameThePeerAndTheStep) {
  Key a = NewKey();
  cfg_.Peers = {MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1")};
  auto e = Make();
  ASSERT_TRUE(e);
  const std::string block = "public_key=" + Hex(a.pub);
  EXPECT_EQ(e->Redial("dev-z").error().text(),
            "engine: redial \"dev-z\": this engine holds no such peer");

  script_->SetState("listen_port=51820\n" + block + "\nlast_handshake_time_sec=soon\n");
  std::string unparsed = e->Redial("dev-a").error().text();
  EXPECT_TRUE(unparsed.starts_with(
      "engine: redial \"dev-a\": device reported last_handshake_time_sec=\"soon\": "))
      << unparsed;
  script_->SetState("listen_port=51820\n" + block + "\n");
  {
    std::lock_guard lk(script_->mu);
    script_->failGet = true;
  }
  EXPECT_EQ(e->Redial("dev-a").error().text(), "engine: redial \"dev-a\": read device state: boom");
  {
    std::lock_guard lk(script_->mu);
    script_->failGet = false;
  }
  faults_->failSets = {
      block + "\nremove=true\n" + block +
      "\nallowed_ip=100.83.0.2/32\nendpoint=192.0.2.1:1\npersistent_keepalive_interval=25\n"};
  EXPECT_EQ(e->Redial("dev-a").error().text(), "engine: redial \"dev-a\": bounce the peer: boom");
  EXPECT_EQ(Poked(e), Ops{});
  e->StopAccepting();
  EXPECT_EQ(e->Redial("dev-a").error().text(), "engine: redial \"dev-a\": the engine is closed");
  Finish(e);
}

}  // namespace
}  // namespace engine
