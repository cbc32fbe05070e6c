// The engine's core on a recording device: New's checks and its device
// text, SetPeers' plan and text, the handshake gate, PeerStates, the
// shared secret and Close's pause. No sockets: the device is scripted and
// the overlay interface lives in this process's stack.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "bindstack/addresses.h"
#include "engine/engine.h"
#include "engine/keys.h"
#include "engine/tests/peer_fixtures.h"
#include "engine/tests/recording_device.h"
#include "engine/tests/recording_parts.h"
#include "netstack/interface.h"
#include "upstream/lane.h"

namespace engine {
namespace {

using testing::DeviceScript;
using testing::PartsLog;
using testing::RecordingMaker;
using testing::RecordingParts;
using testing::SettledThreadCount;
using testing::ThreadCountBackTo;

using testing::CloseOnClock;
using testing::Hex;
using testing::Key;
using testing::MakePeer;
using testing::NewKey;
using testing::SelfConfig;

// Checks how an engine turns its config and peer lists into device text, proxy starts and cuts,
// handshakes and errors, with the layers beneath it recorded or scripted. The EngineCore fixture
// shares one device script, one parts log and one manual clock among the engines a test makes. A
// test usually calls Make, changes peers or the scripted state, compares the recorded text or
// events, and ends with Finish. Finish steps the clock, without which Close would stay in its
// pause. FixedKeystore gives New the same answer for any id, so a test can choose a failing or
// empty key.
class FixedKeystore : public Keystore {
 public:
  explicit FixedKeystore(base::Result<PrivateKeyResult> r) : r_(std::move(r)) {}
  base::Result<PrivateKeyResult> PrivateKey(std::string_view) override { return r_; }

 private:
  base::Result<PrivateKeyResult> r_;
};

// The fixture owns the config and the recorders but no engine: each test makes its engines, may
// edit cfg_ beforehand, and closes them itself.
class EngineCore : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = NewKey();
    cfg_ = SelfConfig(self_);
  }

  // Builds the options afresh on each call but over the shared script, clock and log, so several
  // engines in one test add to the same record.
  std::vector<Option> Opts() {
    return {withDeviceMaker(RecordingMaker(script_)), withClock(clock_),
            withParts(std::make_shared<RecordingParts>(log_))};
  }

  // Gives null after a failed New and records the failure without stopping the test, so callers
  // assert on the pointer before they use it.
  std::shared_ptr<Engine> Make() {
    auto e = New(&cfg_, Opts());
    EXPECT_TRUE(e) << e.error().text();
    return e ? *e : nullptr;
  }

  // Close on a manual clock: the pause after the drain is stepped over.
  base::Status Finish(const std::shared_ptr<Engine>& e) { return CloseOnClock(*e, clock_); }

  // The sets after New's.
  std::vector<std::string> LaterSets() {
    // Keeps one vector for both iterators. At least one set must have been recorded, which a
    // successful Make guarantees, as New writes the first.
    auto s = script_->Sets();
    return {s.begin() + 1, s.end()};
  }

  Key self_;
  Config cfg_;
  // Time stands still unless a test advances it, so handshake ages are exact and the pause in
  // Close cannot pass by itself.
  base::ManualClock clock_;
  // Both sides of the device: tests set its state and failures here and read back the text the
  // engine sent.
  std::shared_ptr<DeviceScript> script_ = std::make_shared<DeviceScript>();
  // Records door openings and proxy starts, cuts and drains in order; live counts the proxies
  // still running.
  std::shared_ptr<PartsLog> log_ = std::make_shared<PartsLog>();
};

TEST_F(EngineCore, NewRefusesBadConfigurationsAndLeavesNothingBehind) {
  // A first engine starts the process's shared threads (the stack's timer
  // thread lives while an interface does; the clock threads stay).
  Finish(Make());
  // The baseline for every case below. It is taken after a full make and close, so threads that
  // stay for the process are not mistaken for leaks.
  const int threads = SettledThreadCount();
  Key a = NewKey(), b = NewKey();

  // Each case spoils one thing in a setup that would otherwise succeed, by changing the config,
  // the options, the device script or the parts log.
  struct Case {
    std::string name;
    std::function<void(Config&, std::vector<Option>&, DeviceScript&, PartsLog&)> arrange;
    std::string want;  // whole text, or a beginning when it ends in "..."
  };
  auto peer = [&](const char* id, const Key& k, const char* ip) { return MakePeer(id, k, ip); };
  std::vector<Case> cases = {
      {"no overlay address", [](Config& c, auto&, auto&, auto&) { c.OverlayIP = ""; },
       "engine: overlay_ip is required"},
      {"overlay not literal", [](Config& c, auto&, auto&, auto&) { c.OverlayIP = "overlay"; },
       "engine: overlay_ip \"overlay\": ..."},
      {"no key and no keystore", [](Config& c, auto&, auto&, auto&) { c.PrivateKey = ""; },
       "engine: private_key is required: the config carries none and no keystore was given"},
      {"keystore fails",
       [](Config& c, std::vector<Option>& o, auto&, auto&) {
         // With the config's own key cleared, New has to ask the keystore; the same holds for the
         // next keystore case.
         c.PrivateKey = "";
         o.push_back(
             WithKeystore(std::make_shared<FixedKeystore>(base::Failf("keystore: locked"))));
       },
       "engine: keystore: keystore: locked"},
      {"keystore gives nothing",
       [](Config& c, std::vector<Option>& o, auto&, auto&) {
         c.PrivateKey = "";
         // A lookup that succeeds but carries an empty key is refused with a text of its own, so
         // it is not confused with a failed lookup.
         o.push_back(
             WithKeystore(std::make_shared<FixedKeystore>(Keystore::PrivateKeyResult{"", true})));
       },
       "engine: keystore returned an empty private key"},
      {"peer list",
       [&](Config& c, auto&, auto&, auto&) {
         // Two different keys on one address: the error names both peers in list order.
         c.Peers = {peer("dev-a", a, "100.83.0.2"), peer("dev-b", b, "100.83.0.2")};
       },
       "engine: peers \"dev-a\" and \"dev-b\" share one overlay_ip"},
      {"stun servers", [](Config& c, auto&, auto&, auto&) { c.STUNServers = {"stun.example:0"}; },
       "engine: stun_servers: ..."},
      {"announced endpoint",
       [](Config& c, auto&, auto&, auto&) { c.AnnounceEndpoint = "example.com:1"; },
       "engine: announce_endpoint \"example.com:1\": ..."},
      {"backend port", [](Config& c, auto&, auto&, auto&) { c.BackendPort = -1; },
       "engine: backend_port -1 is not a TCP port"},
      {"ingress port",
       [](Config& c, auto&, auto&, auto&) {
         // 80 is fine and 65536 is one past the highest port, so the error has to name the second
         // entry.
         c.IngressPorts = {80, 65536};
       },
       "engine: ingress_ports 65536 is not a TCP port"},
      {"queue lane on an overlay port",
       [](Config& c, std::vector<Option>& o, auto&, auto&) {
         // The lane's port 9000 is also an ingress port. The backend port and token are set so
         // that the stamping rule of the next case cannot be what fails.
         c.BackendPort = 8080;
         c.IngressPorts = {9000};
         c.PeerStampToken = "t";
         o.push_back(WithQueueLane(upstream::Lane::New(9000, {"/jobs"})));
       },
       "engine: queue lane port 9000 is a port this device opens to the overlay"},
      {"queue lane without stamping",
       [](Config& c, std::vector<Option>& o, auto&, auto&) {
         // Port 7000 is not opened to the overlay, so the lane passes the port check and fails
         // only because no stamp token is set.
         c.BackendPort = 8080;
         o.push_back(WithQueueLane(upstream::Lane::New(7000, {"/jobs"})));
       },
       "engine: queue lane port 7000 needs the stamped backend ingress to route by"},
      {"private key not base64",
       [](Config& c, auto&, auto&, auto&) { c.PrivateKey = "not base64!"; },
       "engine: private_key: not valid base64: ..."},
      {"private key short",
       [](Config& c, auto&, auto&, auto&) {
         // Valid base64 of 16 bytes, so decoding succeeds and the length check has to catch it.
         c.PrivateKey = base::Base64Encode(std::string(16, 'k'));
       },
       "engine: private_key: decodes to 16 bytes, want 32"},
      {"device refuses its text", [](auto&, auto&, DeviceScript& s, auto&) { s.failSet = 0; },
       "engine: configure device: boom"},
      {"device does not come up", [](auto&, auto&, DeviceScript& s, auto&) { s.failUp = true; },
       "engine: bring device up: boom"},
      {"device state unreadable", [](auto&, auto&, DeviceScript& s, auto&) { s.failGet = true; },
       "engine: read device state: boom"},
      {"no listen port in the state",
       [](auto&, auto&, DeviceScript& s, auto&) { s.state = "private_key=00\n"; },
       "engine: device reported no listen_port"},
      {"listen port not a number",
       [](auto&, auto&, DeviceScript& s, auto&) { s.state = "listen_port=many\n"; },
       "engine: device reported listen_port \"many\": ..."},
      {"a proxy does not start",
       [&](Config& c, auto&, auto&, PartsLog& l) {
         // Both peers get a backend proxy. dev-a comes first, so its proxy already runs when
         // dev-b's fails and must be cut again.
         c.Peers = {peer("dev-a", a, "100.83.0.2"), peer("dev-b", b, "100.83.0.3")};
         c.Peers[0].BackendPort = 8080;
         c.Peers[1].BackendPort = 8080;
         l.failStartOf = "dev-b";
       },
       "engine: start proxies: start the proxy for dev-b: boom"},
      {"the last ingress door does not open",
       [&](Config& c, auto&, auto&, PartsLog& l) {
         // The doors open after the proxies, so a failure here has dev-a's running proxy to undo
         // as well as the device.
         c.Peers = {peer("dev-a", a, "100.83.0.2")};
         c.Peers[0].BackendPort = 8080;
         c.BackendPort = 8080;
         c.IngressPorts = {9000};
         l.failDoors = true;
       },
       "engine: open the ingress door on port 9000: boom"},
  };

  EXPECT_EQ(New(nullptr).error().text(), "engine: config is nil");
  for (const Case& c : cases) {
    // A copy per case, so one case's damage does not reach the next.
    Config cfg = cfg_;
    // A fresh script and log keep the made, closed and live checks below about this case alone.
    auto script = std::make_shared<DeviceScript>();
    auto log = std::make_shared<PartsLog>();
    std::vector<Option> opts = {withDeviceMaker(RecordingMaker(script)), withClock(clock_),
                                withParts(std::make_shared<RecordingParts>(log))};
    // Runs after the options are built, so a case can append to them; the script and log are
    // shared with those options, and changes made here still take effect.
    c.arrange(cfg, opts, *script, *log);
    auto got = New(&cfg, opts);
    ASSERT_FALSE(got) << c.name;
    const std::string& text = got.error().text();
    // Compares only the part before the dots, for texts that end in a parser's wording. \"engine:
    // stun_servers: ...\" checks its first 22 characters.
    if (c.want.ends_with("...")) {
      std::string head = c.want.substr(0, c.want.size() - 3);
      EXPECT_EQ(text.substr(0, head.size()), head) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
    EXPECT_EQ(text.find(self_.priv), std::string::npos)
        << c.name << ": the key stays out of errors";
    // Also holds for cases refused before any device was made, where neither has happened.
    EXPECT_EQ(script->made, script->closed) << c.name << ": a device that was made is closed";
    EXPECT_EQ(log->live, 0) << c.name << ": every started proxy is cut";
    EXPECT_EQ(ThreadCountBackTo(threads), threads) << c.name;
  }
  // Nothing holds the overlay address any more.
  auto again = New(&cfg_, Opts());
  // Uses the untouched config, so a failure here would mean an earlier case still held the address
  // or some other resource.
  ASSERT_TRUE(again) << again.error().text();
  Finish(*again);
}

TEST_F(EngineCore, NewWritesTheDeviceBlockThenOnePeerBlockPerPeer) {
  Key a = NewKey(), b = NewKey(), c = NewKey();
  Peer pa = MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:51820");
  Peer pb = MakePeer("dev-0123456789ab", b, "100.83.0.3", "192.0.2.2:51820");
  // The second candidate repeats the peer's endpoint. Two different addresses remain, so the
  // device gets dev-0123456789ab's probe address instead of either one.
  pb.Candidates = {"10.0.0.2:51820", "192.0.2.2:51820"};
  Peer pc = MakePeer("dev-c", c, "100.83.0.4");
  cfg_.Peers = {pa, pb, pc};
  auto e = Make();
  ASSERT_TRUE(e);
  auto sets = script_->Sets();
  // The device and all its peers go in one set, so there is no moment at which it runs with only
  // some of them.
  ASSERT_EQ(sets.size(), 1u);
  // Keys change from the config's base64 to hex. A keepalive line comes only with an endpoint:
  // dev-c has no address to send to, so its block stops at allowed_ip.
  EXPECT_EQ(
      sets[0],
      "private_key=" + Hex(self_.priv) +
          "\nlisten_port=51820\n"
          "public_key=" +
          Hex(a.pub) +
          "\nallowed_ip=100.83.0.2/32\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\n"
          "public_key=" +
          Hex(b.pub) +
          "\nallowed_ip=100.83.0.3/32\nendpoint=[fd52:4c50::11bd:dbba:55c7:fcab]:51820\n"
          "persistent_keepalive_interval=25\n"
          "public_key=" +
          Hex(c.pub) + "\nallowed_ip=100.83.0.4/32\n");
  EXPECT_EQ(e->ListenPort(), 51820);
  EXPECT_EQ(e->DeviceID(), "dev-000000000001");
  EXPECT_EQ(e->OverlayIP().String(), "100.83.0.1");
  Finish(e);
}

TEST_F(EngineCore, NewOpensTheBackendAndIngressPortsOnceEach) {
  cfg_.BackendPort = 8080;
  // 9000 appears twice and 8080 is also the backend port. The first engine therefore opens 8080
  // once, as the stamped backend, then 9000 and 7000 in the order first listed.
  cfg_.IngressPorts = {9000, 8080, 9000, 7000};
  cfg_.PeerStampToken = NewPeerStampToken();
  Finish(Make());
  // Without a backend port, 8080 is an ordinary ingress port and keeps its place between 9000 and
  // 7000.
  cfg_.BackendPort = 0;
  cfg_.PeerStampToken = "";
  Finish(Make());
  // The backend port returns without a token, so its door is the plain backend kind rather than
  // the stamped one.
  cfg_.BackendPort = 8080;
  Finish(Make());
  auto ev = log_->Events();
  std::vector<std::string> doors;
  for (const auto& e : ev) {
    // The log spans all three engines, so picking out the door events leaves one line per engine.
    if (e.starts_with("doors")) doors.push_back(e);
  }
  EXPECT_EQ(doors,
            (std::vector<std::string>{"doors 8080(stamped) 9000 7000", "doors 9000 8080 7000",
                                      "doors 8080(backend) 9000 7000"}));
}

TEST_F(EngineCore, SetPeersSendsRemovesThenUpdatesThenAdds) {
  Key a = NewKey(), a2 = NewKey(), b = NewKey(), c = NewKey(), d = NewKey(), x = NewKey();
  // The four peers cover the ways a list can change: dev-a gets a new key, dev-b gains an
  // endpoint, dev-c leaves and dev-d stays as it is.
  cfg_.Peers = {MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1"),
                MakePeer("dev-b", b, "100.83.0.3"),
                MakePeer("dev-c", c, "100.83.0.4", "192.0.2.3:1"),
                MakePeer("dev-d", d, "100.83.0.5", "192.0.2.4:1")};
  auto e = Make();
  ASSERT_TRUE(e);

  // Listed in a different order on purpose, with dev-x new: the text must follow the kind of
  // change, not the order of this list.
  std::vector<Peer> next = {MakePeer("dev-x", x, "100.83.0.9"),
                            MakePeer("dev-d", d, "100.83.0.5", "192.0.2.4:1"),
                            MakePeer("dev-b", b, "100.83.0.3", "192.0.2.2:2"),
                            MakePeer("dev-a", a2, "100.83.0.2", "192.0.2.1:1")};
  ASSERT_TRUE(e->SetPeers(next));
  ASSERT_EQ(LaterSets().size(), 1u);
  EXPECT_EQ(
      LaterSets()[0],
      "public_key=" + Hex(a.pub) +
          "\nremove=true\n"
          "public_key=" +
          Hex(c.pub) +
          "\nremove=true\n"
          "public_key=" +
          Hex(b.pub) +
          "\nupdate_only=true\nendpoint=192.0.2.2:2\npersistent_keepalive_interval=25\n"
          "public_key=" +
          Hex(a2.pub) +
          "\nallowed_ip=100.83.0.2/32\nendpoint=192.0.2.1:1\npersistent_keepalive_interval=25\n"
          "public_key=" +
          Hex(x.pub) + "\nallowed_ip=100.83.0.9/32\n");

  // The same list again sends nothing.
  ASSERT_TRUE(e->SetPeers(next));
  EXPECT_EQ(LaterSets().size(), 1u);

  // An endpoint that disappears is a remove and a fresh add without one.
  next[1].Endpoint = "";
  // The device's text has no line that unsets an endpoint, so an update could not express this.
  ASSERT_TRUE(e->SetPeers(next));
  ASSERT_EQ(LaterSets().size(), 2u);
  EXPECT_EQ(LaterSets()[1], "public_key=" + Hex(d.pub) + "\nremove=true\npublic_key=" + Hex(d.pub) +
                                "\nallowed_ip=100.83.0.5/32\n");

  // A candidate list that changes behind the same probe address sends the
  // device back to the probe address.
  next[2].Candidates = {"10.0.0.3:2"};
  ASSERT_TRUE(e->SetPeers(next));
  next[2].Candidates = {"10.0.0.3:2", "10.0.0.4:2"};
  ASSERT_TRUE(e->SetPeers(next));
  auto sets = LaterSets();
  // The first change, dev-d's re-add, and one set for each of the two candidate changes.
  ASSERT_EQ(sets.size(), 4u);
  std::string probe = bindstack::ProbeEndpointFor("dev-b").String();
  EXPECT_EQ(sets[2], "public_key=" + Hex(b.pub) + "\nupdate_only=true\nendpoint=" + probe +
                         "\npersistent_keepalive_interval=25\n");
  // The text is the same although the device was already given this endpoint: it may have roamed
  // to an address from the old list, and a plain comparison of endpoints would send nothing.
  EXPECT_EQ(sets[3], sets[2]);
  Finish(e);
}

TEST_F(EngineCore, SetPeersFailsWithoutChangingAnything) {
  Key a = NewKey();
  cfg_.Peers = {MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1")};
  auto e = Make();
  ASSERT_TRUE(e);
  // dev-a asks for the engine's own overlay address, so the check covers the engine itself as well
  // as the peers among themselves.
  auto bad = e->SetPeers({MakePeer("dev-a", a, "100.83.0.1")});
  EXPECT_EQ(bad.error().text(),
            "engine: set peers: peers \"dev-000000000001\" and \"dev-a\" share one overlay_ip");

  // Sets are counted from 0 and New used that one, so this refuses the next, which would remove
  // dev-a.
  script_->failSet = 1;
  auto refused = e->SetPeers({});
  EXPECT_EQ(refused.error().text(), "engine: reconfigure peers: boom");
  auto states = e->PeerStates();
  ASSERT_TRUE(states);
  // The engine takes over a new list only once the device has accepted it. Otherwise the next
  // SetPeers would be compared with peers the device never had.
  ASSERT_EQ(states->size(), 1u) << "the applied list stays";

  // From here on peer changes are refused, while the Close in Finish still works.
  e->StopAccepting();
  EXPECT_EQ(e->SetPeers({}).error().text(), "engine: set peers: the engine is closed");
  Finish(e);
}

TEST_F(EngineCore, ProxiesStayOnTheirLoopbackPortsAcrossChanges) {
  Key a = NewKey(), a2 = NewKey(), b = NewKey();
  Peer pa = MakePeer("dev-a", a, "100.83.0.2");
  pa.BackendPort = 8080;
  // Of these two ingress ports only 9000 shows up in IngressProxyMap below; 22 gets no proxy.
  pa.IngressPorts = {9000, 22};
  Peer pb = MakePeer("dev-b", b, "100.83.0.3");
  pb.BackendPort = 8080;
  cfg_.Peers = {pa, pb};
  auto e = Make();
  ASSERT_TRUE(e);
  auto ports = e->ProxyMap();
  // The recorder numbers ports in the order the proxies start: dev-a's backend 40001, dev-a's 9000
  // at 40002, dev-b's backend 40003.
  EXPECT_EQ(ports, (std::map<std::string, int>{{"dev-a", 40001}, {"dev-b", 40003}}));
  EXPECT_EQ(e->IngressProxyMap(),
            (std::map<std::string, std::map<int, int>>{{"dev-a", {{9000, 40002}}}}));
  // Drops the events of New, so each later comparison sees only what its own change caused.
  log_->Clear();

  // A new key with the same address and ports: re-added in the device,
  // the proxies stay as they are.
  pa.PublicKey = a2.pub;
  ASSERT_TRUE(e->SetPeers({pa, pb}));
  EXPECT_TRUE(log_->Events().empty()) << fmt::format("{}", fmt::join(log_->Events(), "; "));
  EXPECT_EQ(e->ProxyMap(), ports);

  // A new address: new proxies on the previous loopback ports.
  pa.OverlayIP = "100.83.0.7";
  ASSERT_TRUE(e->SetPeers({pa, pb}));
  // Port 0 in these events marks the backend proxy. Both cuts come before the starts, since a new
  // proxy can take 40001 or 40002 only after the old one has let go. dev-b is untouched.
  EXPECT_EQ(log_->Events(),
            (std::vector<std::string>{"cut dev-a:0 @40001", "cut dev-a:9000 @40002",
                                      "start dev-a:0 @40001", "start dev-a:9000 @40002"}));
  log_->Clear();

  // A peer that leaves loses all its proxies.
  ASSERT_TRUE(e->SetPeers({pb}));
  EXPECT_EQ(log_->Events(),
            (std::vector<std::string>{"cut dev-a:0 @40001", "cut dev-a:9000 @40002"}));
  // dev-b keeps 40003; the ports freed by dev-a do not make it move.
  EXPECT_EQ(e->ProxyMap(), (std::map<std::string, int>{{"dev-b", 40003}}));
  EXPECT_TRUE(e->IngressProxyMap().empty());
  log_->Clear();

  // Close drains every proxy that is left.
  ASSERT_TRUE(Finish(e));
  // Close drains where a peer change cuts: dev-b's open connections get the chance to finish.
  // dev-a's proxies are already gone and do not appear again.
  EXPECT_EQ(log_->Events(), (std::vector<std::string>{"drain dev-b:0"}));
}

TEST_F(EngineCore, ARepointedPeerKeepsALiveSessionAndLosesAStaleOne) {
  Key a = NewKey(), b = NewKey(), c = NewKey();
  cfg_.Peers = {MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1"),
                MakePeer("dev-b", b, "100.83.0.3", "192.0.2.2:1"),
                MakePeer("dev-c", c, "100.83.0.4", "192.0.2.3:1")};
  auto e = Make();
  ASSERT_TRUE(e);
  // Turns an age into the Unix seconds the device would report, using the manual clock's wall time
  // so that it agrees with the engine's own reckoning.
  auto since_epoch = [&](base::Duration ago) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               (clock_.WallNow() - ago).time_since_epoch())
        .count();
  };
  // Set before SetPeers, which reads the handshake times to judge each session. The ages sit one
  // second on either side of 180 s: dev-a 179 s, dev-b 181 s, and dev-c's zero means no handshake
  // yet.
  script_->SetState(
      fmt::format("private_key={}\nlisten_port=51820\n"
                  "public_key={}\nlast_handshake_time_sec={}\nlast_handshake_time_nsec=0\n"
                  "public_key={}\nlast_handshake_time_sec={}\nlast_handshake_time_nsec=0\n"
                  "public_key={}\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n",
                  Hex(self_.priv), Hex(a.pub), since_epoch(base::seconds(179)), Hex(b.pub),
                  since_epoch(base::seconds(181)), Hex(c.pub)));
  // All three move from port 1 to port 2, so only the session's age can make the difference.
  ASSERT_TRUE(e->SetPeers({MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:2"),
                           MakePeer("dev-b", b, "100.83.0.3", "192.0.2.2:2"),
                           MakePeer("dev-c", c, "100.83.0.4", "192.0.2.3:2")}));
  // dev-a's session is kept and can carry on at the new address. dev-b's is too old and dev-c has
  // none, so both are expired and must start over.
  EXPECT_EQ(script_->Expired(), (std::vector<std::string>{Hex(b.pub), Hex(c.pub)}));
  Finish(e);
}

// A peer moved off its relay address onto a direct one is a direct try: it
// gets a handshake at the new endpoint whatever its session, since a live
// session would carry packets there without one and prove nothing. Moves
// between direct addresses, and onto the relay, leave WireGuard to roam.
TEST_F(EngineCore, APeerMovedOffTheRelayGetsAHandshakeAtItsDirectEndpoint) {
  Key a = NewKey(), b = NewKey(), c = NewKey();
  // The relay address is computed from the device id alone, so the test gets the same value as the
  // engine without setting up a relay.
  const std::string relay_a = bindstack::RelayEndpointFor("dev-a").String();
  const std::string relay_c = bindstack::RelayEndpointFor("dev-c").String();
  cfg_.Peers = {MakePeer("dev-a", a, "100.83.0.2", relay_a),
                MakePeer("dev-b", b, "100.83.0.3", "192.0.2.2:1"),
                MakePeer("dev-c", c, "100.83.0.4", "192.0.2.3:1")};
  auto e = Make();
  ASSERT_TRUE(e);
  // Lists the peers by key with no handshake times, so nothing in the state singles out dev-a.
  script_->SetState(
      fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\n"
                  "public_key={}\npublic_key={}\n",
                  Hex(self_.priv), Hex(a.pub), Hex(b.pub), Hex(c.pub)));
  // One move of each kind: dev-a from relay to direct, dev-b from direct to direct, dev-c from
  // direct to relay. Only the first calls for a handshake.
  ASSERT_TRUE(e->SetPeers({MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1"),
                           MakePeer("dev-b", b, "100.83.0.3", "192.0.2.2:2"),
                           MakePeer("dev-c", c, "100.83.0.4", relay_c)}));
  EXPECT_EQ(script_->Initiated(), (std::vector<std::string>{Hex(a.pub)}));

  // Back onto the relay and off it again: a second try, a second handshake.
  ASSERT_TRUE(e->SetPeers({MakePeer("dev-a", a, "100.83.0.2", relay_a),
                           MakePeer("dev-b", b, "100.83.0.3", "192.0.2.2:2"),
                           MakePeer("dev-c", c, "100.83.0.4", relay_c)}));
  // The list of handshakes only grows, so a count still at one shows that the move back onto the
  // relay started none.
  EXPECT_EQ(script_->Initiated().size(), 1u);
  ASSERT_TRUE(e->SetPeers({MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1"),
                           MakePeer("dev-b", b, "100.83.0.3", "192.0.2.2:2"),
                           MakePeer("dev-c", c, "100.83.0.4", relay_c)}));
  EXPECT_EQ(script_->Initiated(), (std::vector<std::string>{Hex(a.pub), Hex(a.pub)}));
  Finish(e);
}

TEST_F(EngineCore, PeerStatesReportTheDevicesViewOfEveryPeer) {
  Key a = NewKey(), b = NewKey(), c = NewKey();
  // dev-b has two addresses, dev-a one and dev-c none, which gives the reports below three
  // different shapes.
  Peer pb = MakePeer("dev-b", b, "100.83.0.3", "192.0.2.2:1");
  pb.Candidates = {"10.0.0.2:1"};
  cfg_.Peers = {MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1"), pb,
                MakePeer("dev-c", c, "100.83.0.4")};
  auto e = Make();
  ASSERT_TRUE(e);
  // The device reports dev-a at an address that was not configured, as after roaming, dev-b at its
  // probe address, and dev-c not at all.
  script_->SetState(fmt::format(
      "private_key={}\nlisten_port=51820\n"
      "public_key={}\nendpoint=198.51.100.1:4444\nlast_handshake_time_sec=1767225600\nlast_"
      "handshake_time_nsec=500\n"
      "public_key={}\nendpoint={}\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n",
      Hex(self_.priv), Hex(a.pub), Hex(b.pub), bindstack::ProbeEndpointFor("dev-b").String()));
  auto states = e->PeerStates();
  ASSERT_TRUE(states) << states.error().text();
  // One entry per peer of the engine's list and in its order, even for dev-c, which the device did
  // not mention.
  ASSERT_EQ(states->size(), 3u);
  EXPECT_EQ((*states)[0].DeviceID, "dev-a");
  EXPECT_EQ((*states)[0].Endpoint, "198.51.100.1:4444");
  // The device gives seconds and nanoseconds on separate lines; the report joins them into one
  // time.
  EXPECT_EQ((*states)[0].LastHandshake.time_since_epoch(),
            std::chrono::seconds(1767225600) + std::chrono::nanoseconds(500));
  EXPECT_TRUE((*states)[0].Candidates.empty());
  // The probe address is internal and reaches no real host, so callers see an empty endpoint until
  // the device has a real one.
  EXPECT_EQ((*states)[1].Endpoint, "") << "still probing";
  // The configured endpoint comes first, followed by the extra candidate.
  EXPECT_EQ((*states)[1].Candidates, (std::vector<std::string>{"192.0.2.2:1", "10.0.0.2:1"}));
  EXPECT_EQ((*states)[2].OverlayIP, "100.83.0.4");
  // With no handshake reported, the time stays at its zero value, which callers can read as none
  // yet.
  EXPECT_EQ((*states)[2].LastHandshake, base::WallTime{});

  // A malformed number fails the whole call instead of reading as no handshake, and the error
  // quotes the line as the device gave it.
  script_->SetState("public_key=" + Hex(a.pub) + "\nlast_handshake_time_nsec=1e9\n");
  EXPECT_EQ(e->PeerStates().error().text(),
            "engine: device reported last_handshake_time_nsec=\"1e9\": strconv.ParseInt: parsing "
            "\"1e9\": invalid "
            "syntax");
  script_->failGet = true;
  EXPECT_EQ(e->PeerStates().error().text(), "engine: read device state: boom");
  Finish(e);
}

// A relay session that takes every frame and yields none until closed.
class QuietSession final : public bindstack::RelaySession {
 public:
  // Sets the flag under the lock and wakes all readers, so a blocked Read ends; calling it again
  // changes nothing.
  base::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  // Blocks until Close and then reports the closed error, so the relay's reader sees neither a
  // frame nor an early end. After Close it returns at once, because the condition is tested before
  // waiting.
  base::Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return base::Fail(netio::ErrClosed);
  }
  base::Status Write(std::span<const uint8_t>) override { return base::Ok(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never reset, so a closed session stays closed.
  bool closed_ = false;
};

TEST_F(EngineCore, EngagingTheRelayMovesAColdPeerToItsRelayAddressAfresh) {
  Key a = NewKey(), b = NewKey();
  cfg_.Peers = {MakePeer("dev-a", a, "100.83.0.2", "192.0.2.1:1"),
                MakePeer("dev-b", b, "100.83.0.3", "192.0.2.2:1")};
  auto e = Make();
  ASSERT_TRUE(e);
  // The peer is looked up before the dialer: an unknown id gets this error even though no dialer
  // is set yet.
  EXPECT_EQ(e->EngageRelay("dev-z").error().text(),
            "engine: engage the relay for \"dev-z\": this engine holds no such peer");
  EXPECT_EQ(e->EngageRelay("dev-a").error().text(),
            "engine: engage the relay for dev-a: engine: no relay dialer is set");

  std::vector<std::string> dialed;
  // Notes each id and hands out a silent session, so engaging succeeds without any relay traffic
  // to disturb the recorded sets.
  e->SetRelayDialer(
      [&](const base::Context&,
          std::string_view id) -> base::Result<std::shared_ptr<bindstack::RelaySession>> {
        dialed.emplace_back(id);
        return std::shared_ptr<bindstack::RelaySession>(std::make_shared<QuietSession>());
      });
  // dev-a's session is alive (a handshake 10 s ago), dev-b's is not.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      (clock_.WallNow() - base::seconds(10)).time_since_epoch());
  // Only dev-a gets a handshake time; dev-b's missing line counts as no session. That alone
  // decides the two forms of text below.
  script_->SetState(
      fmt::format("listen_port=51820\npublic_key={}\nlast_handshake_time_sec={}\npublic_key={}\n",
                  Hex(a.pub), secs.count(), Hex(b.pub)));
  ASSERT_TRUE(e->EngageRelay("dev-a"));
  ASSERT_TRUE(e->EngageRelay("dev-b"));
  // Each session is dialed before EngageRelay returns, once per peer.
  EXPECT_EQ(dialed, (std::vector<std::string>{"dev-a", "dev-b"}));
  EXPECT_TRUE(e->RelayEngaged("dev-a"));
  std::string relay_a = bindstack::RelayEndpointFor("dev-a").String();
  std::string relay_b = bindstack::RelayEndpointFor("dev-b").String();
  // dev-a's live session survives, so an update of its endpoint is enough. dev-b is removed and
  // added again, which discards its old handshake state and lets it start at once at the relay
  // address.
  EXPECT_EQ(LaterSets(),
            (std::vector<std::string>{
                "public_key=" + Hex(a.pub) + "\nupdate_only=true\nendpoint=" + relay_a +
                    "\npersistent_keepalive_interval=25\n",
                "public_key=" + Hex(b.pub) + "\nremove=true\npublic_key=" + Hex(b.pub) +
                    "\nallowed_ip=100.83.0.3/32\nendpoint=" + relay_b +
                    "\npersistent_keepalive_interval=25\n"}));
  // The relay address stays the peer's endpoint after the relay goes,
  // until the next peer list says otherwise.
  ASSERT_TRUE(e->DisengageRelay("dev-a"));
  EXPECT_FALSE(e->RelayEngaged("dev-a"));
  EXPECT_EQ(e->Poke("dev-z").error().text(),
            "engine: poke \"dev-z\": this engine holds no such peer");
  // Poking a known peer succeeds even after its relay has been disengaged.
  EXPECT_TRUE(e->Poke("dev-a"));
  e->StopAccepting();
  // The peer still exists, so this error comes from the closed check and not from the lookup.
  EXPECT_EQ(e->EngageRelay("dev-a").error().text(),
            "engine: engage the relay for \"dev-a\": the engine is closed");
  Finish(e);
}

TEST_F(EngineCore, SharedSecretIsTheSameFromBothEnds) {
  auto a = Make();
  ASSERT_TRUE(a);
  // Both engines are open at the same time in this process, so the second takes its own id, key
  // and overlay address.
  Config other = cfg_;
  Key k = NewKey();
  other.DeviceID = "dev-000000000002";
  other.PrivateKey = k.priv;
  other.OverlayIP = "100.83.0.2";
  // Has its own device script, so the two devices' records do not mix, but shares clock_ so that
  // Finish can close it too.
  auto b = New(&other, {withDeviceMaker(RecordingMaker(std::make_shared<DeviceScript>())),
                        withClock(clock_)});
  ASSERT_TRUE(b);
  // Each side combines its own private key with the other's public key; Diffie-Hellman gives both
  // the same result.
  auto ab = a->SharedSecret(k.pub);
  auto ba = (*b)->SharedSecret(self_.pub);
  ASSERT_TRUE(ab);
  ASSERT_TRUE(ba);
  EXPECT_EQ(ab->size(), kKeyLen);
  EXPECT_EQ(*ab, *ba);
  // \"AAAA\" is valid base64 but decodes to 3 bytes, so the length is what rules it out.
  EXPECT_EQ(a->SharedSecret("AAAA").error().text(), "engine: peer key \"AAAA\" is not a key");
  Finish(a);
  Finish(*b);
}

TEST_F(EngineCore, CloseWaitsTwoHundredMillisecondsAfterTheDrainBeforeTheDevice) {
  auto e = Make();
  ASSERT_TRUE(e);
  // Close blocks on the manual clock, so it needs a thread of its own while the test moves the
  // time.
  std::thread closer([&] { EXPECT_TRUE(e->Close()); });
  // The pause is the one wait on the clock once the drain is done.
  for (int i = 0; i < 2000 && clock_.Waiters() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above polls for about two seconds of real time at least; exactly one waiter means
  // Close has reached its pause and nothing else sleeps on the clock.
  ASSERT_EQ(clock_.Waiters(), 1u);
  EXPECT_FALSE(script_->Closed());
  // Stops at 199 ms, one short of the pause.
  clock_.Advance(kCloseDrain - base::milliseconds(1));
  // Real time, to let the closer run: a device closed too early would otherwise go unnoticed
  // because its thread had not yet been scheduled.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(script_->Closed()) << "closed before 200 ms";
  // Reaches exactly 200 ms, so the wait must end at its deadline and not after it.
  clock_.Advance(base::milliseconds(1));
  closer.join();
  EXPECT_TRUE(script_->Closed());
  EXPECT_TRUE(e->Close()) << "a second Close returns the first result";
  // The overlay network can still be reached through the closed engine, and a dial on it fails
  // with the closed error rather than hanging.
  auto dial = e->Net()->Dial(base::Context::Background(), *base::AddrPort::Parse("100.83.0.2:80"));
  ASSERT_FALSE(dial);
  EXPECT_TRUE(base::Is(dial.error(), netio::ErrClosed)) << dial.error().text();
}

TEST(PeerStampToken, Is32LowerCaseHexDigitsAndFresh) {
  std::string t = NewPeerStampToken();
  EXPECT_EQ(t.size(), 32u);
  // Upper-case digits would fail here, so the token has a single spelling and can be compared as
  // plain text.
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls in a row must differ, so a token cannot be a constant kept for the process.
  EXPECT_NE(t, NewPeerStampToken());
}

}  // namespace
}  // namespace engine
