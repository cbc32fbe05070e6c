// The control API's read routes through curl on a real control socket,
// against fake hooks and a fake engine, with the time on a manual clock.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/text.h"
#include "control/server.h"
#include "testing/shell.h"

namespace control {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Stands in for a running engine. The device id, listen port and overlay address are fixed, while
// the rest comes from public fields that a test fills in directly. There is no lock: tests set the
// fields before a request or between two requests, and Call returns after curl has exited.
class FakeEngine : public Engine {
 public:
  std::string DeviceID() override { return "dev-self"; }
  std::map<std::string, std::map<int, int>> IngressProxyMap() override { return ingress; }
  int ListenPort() override { return 41641; }
  std::string MappedEndpoint() override { return mapped; }
  base::IPAddr OverlayIP() override { return *base::IPAddr::Parse("100.83.0.1"); }
  base::Result<std::vector<engine::PeerState>> PeerStates() override {
    // A set error wins over whatever states holds. A default-constructed base::Error tests as
    // false, so a test that leaves states_error alone gets the list.
    if (states_error) return base::Fail(states_error);
    return states;
  }
  std::map<std::string, int> ProxyMap() override { return proxies; }

  std::vector<engine::PeerState> states;
  base::Error states_error;
  std::map<std::string, std::map<int, int>> ingress;
  std::map<std::string, int> proxies;
  std::string mapped;
};

// Adds the optional stack read as a second base class. The server has to find NetstackReads at run
// time behind an Engine pointer, so a plain FakeEngine and this one take different branches of
// /netstack.
class FakeNetstackEngine : public FakeEngine, public NetstackReads {
 public:
  base::Result<netstack::NetstackStats> NetstackStats() override { return stats; }
  // Holds the whole Result, not just the stats, so a test can assign either a value or a failure
  // and the override hands it on unchanged.
  base::Result<netstack::NetstackStats> stats;
};

// One HTTP answer as curl reported it. A status of 0 means no answer came back, and since no HTTP
// status is 0, a status expectation then fails.
struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  // Parses without exceptions: a malformed body gives a discarded value, so the test fails on its
  // expectations and is not ended by a throw.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Runs a real server inside the test process. A test fills cfg_ with hooks first, then calls
// Serve, then sends requests. To change an answer on a running server, tests alter a variable that
// the hook captured by reference, or the fake object it returns.
class ControlReads : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a pointer to a literal. A short directory under /tmp also keeps the socket path within
    // the limit of about a hundred bytes on Unix socket addresses.
    char tmpl[] = "/tmp/control-reads-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.SocketPath = (dir_ / "coravel.sock").string();
    // The server borrows the fixture's clock by pointer. clock_ is declared before server_, so it
    // is destroyed after it.
    cfg_.Clock = &clock_;
  }
  void TearDown() override {
    // server_ is null when a test stopped before Serve or when Serve failed. The server closes
    // before the directory that holds its socket is removed.
    if (server_) {
      EXPECT_TRUE(server_->Close());
    }
    fs::remove_all(dir_);
  }

  // Must return void because it uses ASSERT. A failed ASSERT leaves this helper but not the
  // calling test, whose later requests then come back with status 0.
  void Serve() {
    auto s = ServeConfig(cfg_);
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
  }

  // One request through curl; body (when given) is sent from a file.
  Answer Call(const std::string& method, const std::string& target,
              const std::optional<std::string>& body = std::nullopt) {
    // The Unix socket carries the connection, so the localhost in the URL is just a form curl
    // requires. The time limit turns a route that hangs into a failed expectation after 10
    // seconds.
    std::string cmd = "curl -s --max-time 10 --unix-socket " + cfg_.SocketPath;
    // HEAD needs -I: with -X HEAD curl would wait for a body that a HEAD answer does not have.
    // With -I the body field of the Answer holds the headers.
    cmd += method == "HEAD" ? " -I" : " -X " + method;
    if (body) {
      const fs::path file = dir_ / "body";
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before curl opens it. Going through a file spares the JSON from shell quoting and lets a
      // body be larger than a command-line argument may be.
      std::ofstream(file, std::ios::binary) << *body;
      cmd += " -H 'Content-Type: application/json' --data-binary @" + file.string();
    }
    // The single quotes keep ? and & in the target away from the shell, so a target must not
    // itself contain a single quote. The -w text puts a last line with the status and content type
    // behind the body.
    cmd += " -w '\\n%{http_code} %{content_type}' 'http://localhost" + target + "'";
    std::string out = shelltest::Output(cmd);
    Answer a;
    // Searching from the end keeps newlines that belong to the body. For example, {"wendles":[]}
    // followed by a newline and "200 application/json" splits into that body, status 200 and type
    // application/json.
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.body = out.substr(0, nl);
    std::string tail = out.substr(nl + 1);
    size_t sp = tail.find(' ');
    a.status = std::atoi(tail.substr(0, sp).c_str());
    if (sp != std::string::npos) a.content_type = tail.substr(sp + 1);
    return a;
  }
  Answer Get(const std::string& target) { return Call("GET", target); }

  // Gives a fixed moment, worked out when it is called. A stamp taken before clock_.Advance
  // therefore grows older with the advance.
  base::WallTime Ago(int seconds) { return clock_.WallNow() - base::seconds(seconds); }

  // Expected times in the answers are counted back from this noon: Ago(60) is 11:59:00.
  base::ManualClock clock_{*base::ParseRFC3339("2026-03-01T12:00:00Z")};
  fs::path dir_;
  Config cfg_;
  std::shared_ptr<Server> server_;
};

// With neither a State hook nor an engine the state is "unenrolled". The exact comparison tells
// null peers from an empty list of networks. The pid is the test's own because the server runs in
// this process.
TEST_F(ControlReads, StatusBeforeEnrolmentHasNoPeersAndAnEmptyNetworkList) {
  cfg_.Build = "b-41";
  Serve();
  Answer a = Get("/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, R"({"state":"unenrolled","build":"b-41","pid":)" + std::to_string(::getpid()) +
                        R"(,"peers":null,"saved_networks":[]})");
}

TEST_F(ControlReads, StatusTakesTheDaemonsWordAndItsFacts) {
  cfg_.State = [] { return std::string("starting"); };
  cfg_.Info = [] {
    NetInfo i;
    i.NetworkLink = "https://fleet.example";
    i.Role = "member";
    // The initialiser is positional, so a field inserted in the middle of QueueLane would shift
    // these values. 7000 comes out as port and the last 2 as resent.
    i.QueueLane = QueueLane{7000, {"/jobs"}, 0, false, false, 2};
    return i;
  };
  cfg_.FrontDoor = [] { return std::string("127.0.0.1:3737"); };
  cfg_.SavedNetworks = [] { return std::vector<SavedNetwork>{{"net-000000000001", true}}; };
  // Listen-port facts belong to a running engine: none here.
  cfg_.ListenPort = [] { return ListenPortInfo{41641, "pinned", {}, ""}; };
  Serve();
  Json doc = Get("/status").json();
  EXPECT_EQ(doc["state"], "starting");
  EXPECT_EQ(doc["network_link"], "https://fleet.example");
  EXPECT_EQ(doc["door_upstream_cap"], 32);
  EXPECT_EQ(doc["role"], "member");
  // Json is the ordered variant, so dump keeps the keys as they arrived and this comparison also
  // pins their order.
  EXPECT_EQ(
      doc["queue_lane"].dump(),
      R"({"port":7000,"prefixes":["/jobs"],"fallbacks":0,"falling_back":false,"wedged":false,"resent":2})");
  EXPECT_EQ(doc["front_door"], "127.0.0.1:3737");
  EXPECT_EQ(doc["saved_networks"].dump(), R"([{"id":"net-000000000001","active":true}])");
  // The ListenPort hook is set, yet its facts stay out of the answer because no engine runs. The
  // same holds for the device id.
  EXPECT_FALSE(doc.contains("listen_port_home"));
  EXPECT_FALSE(doc.contains("device_id"));
}

// Pins the online limit from both sides: a handshake 179 s old counts as online, one exactly 180 s
// old does not.
TEST_F(ControlReads, StatusShowsEachPeerOnlineForLessThan180Seconds) {
  auto eng = std::make_shared<FakeEngine>();
  eng->mapped = "203.0.113.9:41641";
  // These ages are fixed here, once, and so grow when the clock moves. The third peer has no
  // handshake at all: its zero time must come out as null, not as a date.
  eng->states = {
      {"dev-a", "100.83.0.2", "198.51.100.2:41641", {}, Ago(179)},
      {"dev-b", "100.83.0.3", "198.51.100.3:41641", {}, Ago(180)},
      {"dev-c", "100.83.0.4", "", {"198.51.100.4:1", "10.0.0.4:1"}, base::kZeroTime},
      {"dev-r", "100.83.0.5", "[fd52:4c59::5]:1", {}, Ago(10)},
  };
  cfg_.Engine = [eng] { return eng; };
  // Two rows name dev-r and the later one has to win. dev-a and dev-c have no row, which leaves
  // the tier fields out of their entries. Ago is worked out here when the hook runs, unlike the
  // ages of the peer states above.
  cfg_.Tiers = [this] {
    syncer::PeerTier stale{"dev-r", "old"};
    syncer::PeerTier r{"dev-r", "relayed-one", "relay"};
    r.relay = "relayed";
    r.last_seen = Ago(30);
    r.on_demand = true;
    syncer::PeerTier b{"dev-b", "berlin", "unreachable"};
    b.reason = "peer-offline";
    b.down_since = Ago(180);
    return std::vector<syncer::PeerTier>{stale, r, b};
  };
  cfg_.Info = [] {
    NetInfo i;
    // Just the lane and its reason are set, so the zeros in the first peer's expected text are the
    // defaults of the remaining fields.
    PeerLane idle;
    idle.Lane = "overlay";
    idle.Reason = "the lane is switched off";
    i.Lanes["dev-a"] = idle;
    return i;
  };
  cfg_.ListenPort = [this] { return ListenPortInfo{41641, "fallback", Ago(60), "taken"}; };
  Serve();

  Answer a = Get("/status");
  ASSERT_EQ(a.status, 200) << a.body;
  Json doc = a.json();
  EXPECT_EQ(doc["state"], "running");
  EXPECT_EQ(doc["device_id"], "dev-self");
  EXPECT_EQ(doc["overlay_ip"], "100.83.0.1");
  EXPECT_EQ(doc["listen_port"], 41641);
  EXPECT_EQ(doc["listen_port_source"], "fallback");
  EXPECT_EQ(doc["listen_port_fallback_since"], "2026-03-01T11:59:00Z");
  EXPECT_EQ(doc["portmap_endpoint"], "203.0.113.9:41641");
  const Json& peers = doc["peers"];
  ASSERT_EQ(peers.size(), 4u);
  // Noon less 179 s is 11:57:01. The whole entry is compared, so a name or tier key turning up for
  // a peer without a tier row would fail here too.
  EXPECT_EQ(peers[0].dump(),
            R"({"device_id":"dev-a","overlay_ip":"100.83.0.2","endpoint":"198.51.100.2:41641",)"
            R"("last_handshake":"2026-03-01T11:57:01Z","online":true,"path":"direct",)"
            R"("lane":"overlay","lane_reason":"the lane is switched off","lan_bytes":0,)"
            R"("overlay_bytes":0,"lan_rate_mbit_s":0.0,"overlay_rate_mbit_s":0.0,)"
            R"("lan_peak_mbit_s":0.0,"overlay_peak_mbit_s":0.0})");
  // At exactly 180 s the peer is offline and its path is "none", although it still has an
  // endpoint.
  EXPECT_EQ(peers[1]["online"], false);
  EXPECT_EQ(peers[1]["path"], "none");
  EXPECT_EQ(peers[1]["tier"], "unreachable");
  EXPECT_EQ(peers[1]["down_since"], "2026-03-01T11:57:00Z");
  // A null last_seen means the peer has a tier row without that time. The next peer has no tier
  // row, and there the key is missing altogether.
  EXPECT_TRUE(peers[1]["last_seen"].is_null());
  EXPECT_TRUE(peers[2]["last_handshake"].is_null());
  EXPECT_EQ(peers[2]["endpoint"], "");
  EXPECT_EQ(peers[2]["candidates"].size(), 2u);
  EXPECT_FALSE(peers[2].contains("last_seen"));
  // The last tier row of a device wins; a relayed tier shows on the path.
  EXPECT_EQ(peers[3]["name"], "relayed-one");
  EXPECT_EQ(peers[3]["path"], "relay");
  EXPECT_EQ(peers[3]["on_demand"], true);
  EXPECT_EQ(peers[3]["last_seen"], "2026-03-01T11:59:30Z");

  // One second on, the first peer's handshake is 180 s old.
  clock_.Advance(base::seconds(1));
  // The stamp of dev-a was taken at setup, so 179 s has become 180 s. The path falls from "direct"
  // to "none" together with the online flag.
  doc = Get("/status").json();
  EXPECT_EQ(doc["peers"][0]["online"], false);
  EXPECT_EQ(doc["peers"][0]["path"], "none");
}

// A failed read of the peers fails the whole request. It is not passed off as an engine with an
// empty peer list.
TEST_F(ControlReads, StatusAnswers500WhenThePeerStatesCannotBeRead) {
  auto eng = std::make_shared<FakeEngine>();
  eng->states_error = base::Error("wireguard: get: device closed");
  cfg_.Engine = [eng] { return eng; };
  Serve();
  Answer a = Get("/status");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"read engine status: wireguard: get: device closed"})");
}

// A known path with the wrong method gets the same 404 as an unknown path, not a 405. GET
// /admissions/owner shows this for a route that takes POST.
TEST_F(ControlReads, AnUnknownRouteOrMethodAnswers404NamingBoth) {
  Serve();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"POST", "/status", R"({"error":"no such endpoint: POST /status"})"},
      {"GET", "/nowhere", R"({"error":"no such endpoint: GET /nowhere"})"},
      {"DELETE", "/proxy-map", R"({"error":"no such endpoint: DELETE /proxy-map"})"},
      {"GET", "/admissions/owner", R"({"error":"no such endpoint: GET /admissions/owner"})"},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.target);
    EXPECT_EQ(a.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body);
  }
  // HEAD is accepted where GET is, so it must not fall into the refusals above.
  EXPECT_EQ(Call("HEAD", "/status").status, 200);
}

// Text that is not a number, or a missing port, is a bad request with 400. Any number that parses
// but matches no proxy is a 404, including 0 and 70000, which are not checked against the port
// range first.
TEST_F(ControlReads, PeerIngressChecksThePortAndFindsTheProxy) {
  auto eng = std::make_shared<FakeEngine>();
  // Each device has a different port, so asking dev-a for 9090 shows that the lookup stays within
  // the named device and does not find dev-b's proxy.
  eng->ingress = {{"dev-a", {{8080, 40002}}}, {"dev-b", {{9090, 40003}}}};
  // The ages decide "up" in the two answers that succeed: 5 s gives true, 600 s gives false. A
  // stale peer is still found, since the proxy exists whether or not the peer is up.
  eng->states = {{"dev-a", "100.83.0.2", "", {}, Ago(5)},
                 {"dev-b", "100.83.0.3", "", {}, Ago(600)}};
  cfg_.Engine = [eng] { return eng; };
  Serve();
  struct Case {
    const char* query;
    int status;
    const char* body;
  } cases[] = {
      {"device=dev-a&port=abc", 400,
       R"({"error":"peer-ingress needs a port: \"abc\" is not one"})"},
      {"device=dev-a", 400, R"({"error":"peer-ingress needs a port: \"\" is not one"})"},
      {"device=dev-a&port=0", 404,
       R"({"error":"this device fronts no loopback proxy for dev-a:0"})"},
      {"device=dev-a&port=70000", 404,
       R"({"error":"this device fronts no loopback proxy for dev-a:70000"})"},
      {"port=8080", 404, R"({"error":"this device fronts no loopback proxy for :8080"})"},
      {"device=dev-z&port=8080", 404,
       R"({"error":"this device fronts no loopback proxy for dev-z:8080"})"},
      {"device=dev-a&port=9090", 404,
       R"({"error":"this device fronts no loopback proxy for dev-a:9090"})"},
      {"device=dev-a&port=8080", 200,
       R"({"peer":"dev-a","port":8080,"loopback":"127.0.0.1:40002","loopback_port":40002,"up":true})"},
      {"device=dev-b&port=%2B9090", 200,
       R"({"peer":"dev-b","port":9090,"loopback":"127.0.0.1:40003","loopback_port":40003,"up":false})"},
  };
  // In the last case %2B decodes to a plus sign, and "+9090" is read as port 9090.
  for (const auto& c : cases) {
    Answer a = Get(std::string("/peer-ingress?") + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
  }
}

// Having no engine counts as having no proxy, so the answer is 404 and not a 503.
TEST_F(ControlReads, PeerIngressWithoutAnEngineFindsNothing) {
  Serve();
  Answer a = Get("/peer-ingress?device=dev-a&port=8080");
  EXPECT_EQ(a.status, 404);
}

TEST_F(ControlReads, PeerStampNamesTheTokenAndTheThreeHeaders) {
  std::string token;
  // Captured by reference, so the token assigned after the first request shows up in the second
  // without a restart of the server.
  cfg_.PeerStamp = [&token] { return token; };
  Serve();
  Answer none = Get("/peer-stamp");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"this daemon stamps no peer: no token"})");
  token = "0123456789abcdef0123456789abcdef";
  Answer a = Get("/peer-stamp");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"token":"0123456789abcdef0123456789abcdef",)"
                    R"("device_header":"X-Coravel-Peer-Device",)"
                    R"("address_header":"X-Coravel-Peer-Address",)"
                    R"("token_header":"X-Coravel-Peer-Token"})");
}

// Self comes first although its row is third, then the labels in order: bob-s-mac, dev-auth, zed.
// A label is the name in lower case with other characters turned into hyphens. dev-auth has no
// name, so its device id serves as both name and label.
TEST_F(ControlReads, WendlesListsSelfFirstThenByLabelWithChainRowsViaTheAuthority) {
  auto eng = std::make_shared<FakeEngine>();
  // dev-auth at 20 s is online and dev-bob at 200 s is not, so his row lacks the online key.
  // dev-zed is no peer of the engine at all: its row names dev-auth, and it is listed as online
  // via the authority.
  eng->states = {{"dev-auth", "100.83.0.9", "", {}, Ago(20)},
                 {"dev-bob", "100.83.0.2", "", {}, Ago(200)}};
  std::string front_door = "127.0.0.1:3737";
  cfg_.Engine = [eng] { return eng; };
  cfg_.FrontDoor = [&front_door] { return front_door; };
  cfg_.FrontDoorPeers = [] {
    return std::vector<frontdoor::Peer>{
        {"dev-bob", "Bob's Mac", 40001, false, "direct", "", ""},
        {"dev-zed", "Zed", 40005, false, "", "dev-auth", ""},
        {"dev-self", "Studio", 8000, true, "", "", "https://studio.example"},
        {"dev-auth", "", 40002, false, "relay", "", ""},
    };
  };
  Serve();
  Answer a = Get("/wendles");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      R"({"wendles":[)"
      R"({"device_id":"dev-self","name":"Studio","label":"studio","front_door_url":"http://studio.wendle.localhost:3737","https_url":"https://studio.example","self":true,"via":"direct"},)"
      R"({"device_id":"dev-bob","name":"Bob's Mac","label":"bob-s-mac","front_door_url":"http://bob-s-mac.wendle.localhost:3737","loopback_port":40001,"self":false,"tier":"direct","via":"direct"},)"
      R"({"device_id":"dev-auth","name":"dev-auth","label":"dev-auth","front_door_url":"http://dev-auth.wendle.localhost:3737","loopback_port":40002,"self":false,"tier":"relay","online":true,"via":"direct"},)"
      R"({"device_id":"dev-zed","name":"Zed","label":"zed","front_door_url":"http://zed.wendle.localhost:3737","loopback_port":40005,"self":false,"online":true,"via":"authority"}]})");

  // Without a front door the four rows stay in the list and lose just their front_door_url.
  front_door.clear();
  Json doc = Get("/wendles").json();
  ASSERT_EQ(doc["wendles"].size(), 4u);
  for (const auto& w : doc["wendles"]) EXPECT_FALSE(w.contains("front_door_url")) << w.dump();
}

// No rows gives an empty list, unlike the null that /status gives for peers without an engine.
TEST_F(ControlReads, WendlesWithoutRowsIsAnEmptyList) {
  Serve();
  EXPECT_EQ(Get("/wendles").body, R"({"wendles":[]})");
}

TEST_F(ControlReads, NetstackAnswersOnlyWhenTheEngineCanReadItsStack) {
  // Typed as the base class and captured by reference, so one running server can be shown no
  // engine, then one without the stack read, then one with it. The first two must get the same
  // refusal.
  std::shared_ptr<Engine> eng;
  cfg_.Engine = [&eng] { return eng; };
  Serve();
  const std::string none = R"({"error":"this daemon has no overlay netstack to read"})";
  EXPECT_EQ(Get("/netstack").body, none);
  eng = std::make_shared<FakeEngine>();
  Answer plain = Get("/netstack");
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(plain.body, none);

  auto with = std::make_shared<FakeNetstackEngine>();
  netstack::NetstackStats stats;
  stats.Counters = {{"tcp.xmit", 12}};
  with->stats = stats;
  eng = with;
  Answer a = Get("/netstack");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"counters":{"tcp.xmit":12},"tcp":[]})");

  // with and eng share one object, so this changes what the next request reads. An engine that has
  // the read but fails it is a 500, not the 404 of an engine without it.
  with->stats = base::Fail(base::Error("netstack: the stack is gone"));
  Answer failed = Get("/netstack");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"read overlay netstack: netstack: the stack is gone"})");
}

TEST_F(ControlReads, ProxyMapAndTheSSHDoor) {
  // Starts out null: the hook exists but has no engine to give, and the map is then an empty
  // object, not an error.
  std::shared_ptr<FakeEngine> eng;
  cfg_.Engine = [&eng] { return eng; };
  Serve();
  EXPECT_EQ(Get("/proxy-map").body, R"({"peers":{}})");
  eng = std::make_shared<FakeEngine>();
  eng->proxies = {{"dev-a", 40001}, {"dev-b", 40002}};
  EXPECT_EQ(Get("/proxy-map").body,
            R"({"peers":{"dev-a":{"loopback_port":40001},"dev-b":{"loopback_port":40002}}})");
  Answer door = Get("/ssh-door");
  EXPECT_EQ(door.status, 404);
  EXPECT_EQ(door.body, R"({"error":"this daemon has no ssh door"})");
}

TEST_F(ControlReads, TheSSHDoorShowsItsWindow) {
  // The fields left at their defaults, the fourth and the last, do not appear in the answer.
  cfg_.SSHDoor = [] { return SSHDoorPayload{true, 22, "2026-03-01T13:00:00Z", "", false}; };
  Serve();
  EXPECT_EQ(Get("/ssh-door").body, R"({"open":true,"port":22,"until":"2026-03-01T13:00:00Z"})");
}

// A commander that records what the admission writes ask of it.
class SyncCounter : public Commander {
 public:
  int syncs = 0;
  bool last_changed = false;
  base::Error fail;
  // Counts the call before looking at fail, so a sync that fails is counted too.
  base::Status SyncNow(const base::Context&, const SyncNowRequest& req) override {
    ++syncs;
    last_changed = req.Changed;
    if (fail) return base::Fail(fail);
    return base::Ok();
  }
// These commands fail, so a route that wrongly called one would answer with an error. The
// parameter list is variadic because its commas would otherwise split it into several macro
// arguments. Inside the class a method hides a type of the same name, which is why some result
// types are written with control:: in front.
#define UNUSED_RESULT(T, name, ...) \
  base::Result<T> name(__VA_ARGS__) override { return base::Failf("unused"); }
  UNUSED_RESULT(AccountOfPayload, AccountOf, const base::Context&)
  UNUSED_RESULT(control::ExplainStation, ExplainStation, const base::Context&, const std::string&)
  UNUSED_RESULT(FleetStatusPayload, FleetStatus, const base::Context&)
  UNUSED_RESULT(FollowAccountResult, FollowAccount, const base::Context&,
                const FollowAccountRequest&)
  UNUSED_RESULT(control::GroupFile, GroupFile, const base::Context&, const std::string&)
  UNUSED_RESULT(GroupListing, GroupFiles, const base::Context&, const std::string&)
  UNUSED_RESULT(InvitePayload, Invite, const base::Context&, const InviteRequest&)
  UNUSED_RESULT(GroupFileWritten, PutGroupFile, const base::Context&, const std::string&,
                const std::string&, const std::string&)
  UNUSED_RESULT(LANLanePayload, SetLANLane, const base::Context&, bool)
  UNUSED_RESULT(NetworkPurposePayload, SetNetworkPurpose, const base::Context&, const std::string&)
  UNUSED_RESULT(RelayPayload, SetRelay, const base::Context&, bool)
  UNUSED_RESULT(SSHDoorPayload, SetSSHDoor, const base::Context&, bool, int, bool)
  UNUSED_RESULT(StatusAck, StatusDoc, const base::Context&, const std::string&)
#undef UNUSED_RESULT
  base::Status Activate(const base::Context&, const ActivateRequest&) override { return {}; }
  // An empty Status is success. These calls leave the sync count alone.
  base::Status Enroll(const base::Context&, const EnrollRequest&) override { return {}; }
  base::Status Leave(const base::Context&, const LeaveRequest&) override { return {}; }
  base::Status Rename(const base::Context&, const RenameRequest&) override { return {}; }
  base::Status Revoke(const base::Context&, const RevokeRequest&) override { return {}; }
  base::Status Rotate(const base::Context&, const RotateRequest&) override { return {}; }
};

// Compared byte for byte with the answers, so the report has to pass through without being parsed
// and written anew. Its owner object is what /admissions/owner answers with.
constexpr const char* kReport =
    R"({"holder":"dev-self","pinned":[],"pending":[],"denied":[],"version":3,"writes":1,)"
    R"("statement_rows":[],"owner":{"set":true,"fingerprint":"SHA256:ab","rotations":0},"ignored":0})";

TEST_F(ControlReads, AdmissionRoutesWithoutTheirHooks) {
  Serve();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/admissions", 404, R"({"error":"this daemon carries no admission rule"})"},
      {"POST", "/admissions/reload", 503,
       R"({"error":"admissions reload: the daemon is not ready to run commands"})"},
      {"POST", "/admissions/owner", 404, R"({"error":"this daemon carries no owner key"})"},
      {"POST", "/admissions/statement", 404, R"({"error":"this daemon carries no owner key"})"},
  };
  for (const auto& c : cases) {
    // An empty object would be refused with 400 by a working owner route. Getting 404 here shows
    // that the missing hook is noticed before the body is judged.
    Answer a = Call(c.method, c.target, std::string("{}"));
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

// Follows one order throughout: the body is checked, then the hook runs, then the sync. owners,
// statements and the sync count show how far a request got.
TEST_F(ControlReads, AdmissionWritesCheckTheBodyRunTheHookThenSync) {
  auto commands = std::make_shared<SyncCounter>();
  std::vector<AdmissionOwnerRequest> owners;
  std::vector<RawJSON> statements;
  base::Error refuse;
  cfg_.Commands = commands;
  cfg_.Admissions = [] { return RawJSON{kReport}; };
  cfg_.AdmissionOwner = [&](const AdmissionOwnerRequest& r) -> base::Status {
    // Refuses before recording, so owners holds just the requests that were accepted.
    if (refuse) return base::Fail(refuse);
    owners.push_back(r);
    return {};
  };
  cfg_.AdmissionStatement = [&](const RawJSON& s) -> base::Status {
    statements.push_back(s);
    return {};
  };
  Serve();

  EXPECT_EQ(Get("/admissions").body, kReport);

  Answer both = Call("POST", "/admissions/owner", R"({"genesis":{"a":1},"rotate":{"b":2}})");
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(both.body, R"({"error":"admissions/owner takes a genesis or a rotate, not both"})");
  Answer neither = Call("POST", "/admissions/owner", R"({"statements":[]})");
  EXPECT_EQ(neither.status, 400);
  EXPECT_EQ(neither.body, R"({"error":"admissions/owner needs a genesis or a rotate"})");
  EXPECT_EQ(Call("POST", "/admissions/owner", "{").status, 400);
  // None of the three bad bodies, the cut-off "{" included, reached the hook or caused a sync.
  EXPECT_TRUE(owners.empty());
  EXPECT_EQ(commands->syncs, 0);

  // A key the request lacks is ignored; the sync's failure is reported.
  commands->fail = base::Error("poll: the store is away");
  Answer ok = Call("POST", "/admissions/owner",
                   R"({"genesis":{"owner_key":"k"},"statements":[{"s":1}],"extra":true})");
  // The hook has already taken the change when the sync fails, so the status stays 200 and the
  // failure is added to the owner object as poll_error.
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(
      ok.body,
      R"({"set":true,"fingerprint":"SHA256:ab","rotations":0,"poll_error":"poll: the store is away"})");
  ASSERT_EQ(owners.size(), 1u);
  // The genesis reaches the hook as the raw text of the request, not as a parsed and rewritten
  // value.
  EXPECT_EQ(owners[0].Genesis->text, R"({"owner_key":"k"})");
  EXPECT_FALSE(owners[0].Rotate);
  ASSERT_EQ(owners[0].Statements.size(), 1u);
  EXPECT_EQ(commands->syncs, 1);
  EXPECT_TRUE(commands->last_changed);

  // The payload carries its own code and HTTP status: the answer shows "stale-rotation" with 409,
  // and the error's message text is not sent. An error without such a payload, like the next one,
  // becomes a 500 with its own text.
  refuse = base::WithPayload("admission: stale rotation", AdmissionRefusal{"stale-rotation", 409});
  Answer refused = Call("POST", "/admissions/owner", R"({"rotate":{"b":2}})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"stale-rotation"})");
  refuse = base::Error("disk full");
  Answer failed = Call("POST", "/admissions/owner", R"({"rotate":{"b":2}})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"disk full"})");
  // Still 1: neither refusal by the hook led to a sync.
  EXPECT_EQ(commands->syncs, 1);

  commands->fail = base::Error();
  Answer stmt = Call("POST", "/admissions/statement", R"({"kind":"pin","device_id":"dev-a"})");
  EXPECT_EQ(stmt.status, 200);
  // A statement is answered with the whole report, where the owner route gave just the owner part.
  EXPECT_EQ(stmt.body, kReport);
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_EQ(statements[0].text, R"({"kind":"pin","device_id":"dev-a"})");

  Answer reload = Call("POST", "/admissions/reload");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, kReport);
  // One sync for the accepted owner request, one for the statement and one for the reload, which
  // does nothing but sync and report.
  EXPECT_EQ(commands->syncs, 3);
}

TEST_F(ControlReads, ABodyOverOneMebibyteIsRefusedUnread) {
  int calls = 0;
  cfg_.Admissions = [] { return RawJSON{kReport}; };
  cfg_.AdmissionStatement = [&](const RawJSON&) -> base::Status {
    ++calls;
    return {};
  };
  Serve();
  // The padding alone is 1048576 bytes and the JSON around it adds 10, so the body is just over
  // the limit.
  std::string big = R"({"pad":")" + std::string(1 << 20, 'x') + R"("})";
  Answer a = Call("POST", "/admissions/statement", big);
  EXPECT_EQ(a.status, 413);
  // The hook would have counted a call, so the size is judged before it runs.
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace control
