// The knock door and its legs, the chain-dial door and its client, and the
// peer dialer's decisions, over real sockets on loopback.
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/chain_dial.h"
#include "daemon/knock.h"
#include "daemon/peer_dial.h"
#include "http/answer_reader.h"
#include "http/client.h"
#include "http/server.h"
#include "netio/kernel.h"

namespace dovand {
namespace {

using namespace std::chrono_literals;

// An HTTP server on 127.0.0.1 for one handler.
class Served {
 public:
  // Port 0 lets the kernel pick a free port, and the address is read back before the serving
  // thread starts, so Addr() can be used as soon as the constructor returns. A client that
  // connects before Serve reaches its first accept waits in the listen backlog.
  explicit Served(http::Handler h) {
    http::ServerConfig cfg;
    cfg.handler = std::move(h);
    srv_ = std::make_shared<http::Server>(std::move(cfg));
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    addr_ = (*l)->LocalAddr().text;
    // The listener pointer is copied into the thread because the local result ends with the
    // constructor.
    serving_ = std::thread([this, l = *l] { (void)srv_->Serve(l); });
  }
  // Close has to come before join: Serve only returns once the server is closed, so joining first
  // would block forever.
  ~Served() {
    (void)srv_->Close();
    serving_.join();
  }
  const std::string& Addr() const { return addr_; }
  base::AddrPort AddrPort() const { return *base::AddrPort::Parse(addr_); }

 private:
  std::shared_ptr<http::Server> srv_;
  std::string addr_;
  std::thread serving_;
};

// The outcome of one request. A status of -1 means no answer came at all, and body then holds the
// transport's error text instead of a response body.
struct Got {
  int status = 0;
  std::string body;
};

// Sends one request through a transport of its own, so no connection is carried over from an
// earlier call. The request is dereferenced unchecked, so addr and path must form a valid URL.
Got Post(const std::string& addr, const std::string& path, const std::string& body,
         const std::string& method = "POST") {
  auto req = *http::NewRequest(method, fmt::format("http://{}{}", addr, path), body);
  http::Client client(http::Transport::New());
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp) return {-1, resp.error().text()};
  // The body is read to its end before it is closed, so Got owns a full copy and does not depend
  // on the response.
  Got g{resp->status_code, *http::ReadAll(*resp->body)};
  (void)resp->body->Close();
  return g;
}

// The plain dialer handed to postKnock; it passes context, network and address straight to the
// kernel's dial, so the knock really crosses loopback.
http::DialFunc TCP() {
  return [](const base::Context& ctx, std::string_view net, std::string_view addr) {
    return netio::Dial(ctx, net, addr);
  };
}

// The membership the knock and route tests share: the authority hub and the member berlin both
// publish door 3737, while oslo has port 0, which the doors read as no front door.
membership::Snapshot Network() {
  membership::Snapshot s;
  s.network.authority_device = "hub";
  auto dev = [](std::string id, std::string name, std::string ip, int door) {
    documents::Device d;
    d.device_id = std::move(id);
    d.name = std::move(name);
    d.overlay_ip = std::move(ip);
    d.front_door_port = door;
    return d;
  };
  // The order matters to the route tests, which change hub as devices[0] and berlin as devices[1].
  s.devices = {dev("hub", "hub", "100.64.0.1", 3737), dev("berlin", "berlin", "100.64.0.2", 3737),
               dev("oslo", "", "100.64.0.3", 0)};
  return s;
}

// ---- the knock ----

struct KnockWorld {
  // Whom the door takes the connection to come from. An empty string stands for a caller that is
  // not a peer.
  std::string caller = "oslo";
  // The defaults describe the authority. The demand hook is null here and is set on the copy that
  // Hooks hands out for each call.
  KnockFacts facts{"authority", "hub", Network(), nullptr};
  // Guards posts and demanded, which the hooks fill on the server's threads while the test runs on
  // its own.
  std::mutex mu;
  std::vector<std::string> posts;     // "door target from"
  std::vector<std::string> demanded;  // from the demand hook
  // What the post hook returns. It is read at each call, so a test can change it between two
  // requests to the same door.
  base::Status post_result = base::Ok();

  // The hooks keep a pointer to this world, so it must outlive the door that uses them. Tests
  // declare the world first and the Served after it, which destroys the door first.
  KnockDoorHooks Hooks() {
    KnockDoorHooks h;
    h.caller = [this](std::string_view) { return caller; };
    h.facts = [this] {
      // Facts are copied on each call, so a change to the role or the id made before a request is
      // seen by that request.
      KnockFacts f = facts;
      f.demand = [this](std::string_view id) {
        std::lock_guard lock(mu);
        demanded.emplace_back(id);
      };
      return f;
    };
    h.addr_of = [](std::string_view id) -> std::optional<base::IPAddr> {
      if (id == "berlin") return *base::IPAddr::Parse("100.64.0.2");
      if (id == "oslo") return *base::IPAddr::Parse("100.64.0.3");
      return std::nullopt;
    };
    h.post = [this](const base::Context&, const base::AddrPort& door, std::string_view target,
                    std::string_view from) {
      std::lock_guard lock(mu);
      posts.push_back(fmt::format("{} {} {}", door.String(), target, from));
      return post_result;
    };
    return h;
  }
};

// Every row is a refusal, so besides status and text each one checks that nothing was forwarded
// and no demand was raised. A door that acted first and refused afterwards would fail here.
TEST(KnockDoor, AnswersEachCaseAsTheTableSays) {
  struct Case {
    std::string name, role, self, caller, body, method;
    int status;
    std::string text;
  };
  // Well-formed JSON of 1113 bytes: 11 before the x's, 1100 of them, and 2 after. Only its length
  // can earn the 400; read in full it would name an unknown target and get the 404 instead.
  const std::string big = "{\"target\":\"" + std::string(1100, 'x') + "\"}";
  // Each row breaks one rule and keeps the earlier ones. The row without a front door is sent by
  // berlin, for example, because oslo naming itself would already be refused as the caller. In the
  // member rows hub is the authority, so a 403 for hub comes from the body: one has no from, the
  // other names the member itself.
  const std::vector<Case> cases = {
      {"get", "authority", "hub", "oslo", "", "GET", 405, "the knock door takes POST\n"},
      {"not a peer", "authority", "hub", "", R"({"target":"berlin"})", "POST", 403,
       "a knock must come from a peer of this device\n"},
      {"not json", "authority", "hub", "oslo", "nope", "POST", 400,
       "a knock names a target or a requester\n"},
      {"over 1024 bytes", "authority", "hub", "oslo", big, "POST", 400,
       "a knock names a target or a requester\n"},
      {"no target", "authority", "hub", "oslo", "{}", "POST", 400,
       "a knock names another member as its target\n"},
      {"itself", "authority", "hub", "oslo", R"({"target":"hub"})", "POST", 400,
       "a knock names another member as its target\n"},
      {"the caller", "authority", "hub", "oslo", R"({"target":"oslo"})", "POST", 400,
       "a knock names another member as its target\n"},
      {"no peer", "authority", "hub", "oslo", R"({"target":"nobody"})", "POST", 404,
       "the target is not a peer of the authority\n"},
      {"no front door", "authority", "hub", "berlin", R"({"target":"oslo"})", "POST", 404,
       "the target publishes no front door to knock on\n"},
      {"member from a member", "member", "berlin", "oslo", R"({"from":"oslo"})", "POST", 403,
       "a member takes knocks from the authority alone\n"},
      {"member, empty from", "member", "berlin", "hub", R"({"target":"berlin"})", "POST", 403,
       "a member takes knocks from the authority alone\n"},
      {"member, from itself", "member", "berlin", "hub", R"({"from":"berlin"})", "POST", 403,
       "a member takes knocks from the authority alone\n"},
  };
  for (const Case& c : cases) {
    // A new world and door for each row keep one case's role, caller and records out of the next.
    KnockWorld world;
    world.caller = c.caller;
    world.facts.role = c.role;
    world.facts.self_id = c.self;
    Served door(KnockDoor(world.Hooks()));
    Got got = Post(door.Addr(), std::string(kKnockPath), c.body, c.method);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.text) << c.name;
    EXPECT_TRUE(world.posts.empty()) << c.name;
    EXPECT_TRUE(world.demanded.empty()) << c.name;
  }
}

// The forwarded knock changes shape: the caller sends a target, and what goes on to berlin's door
// carries only the sender. The answer waits for that post, since its result decides between 204
// and 502.
TEST(KnockDoor, TheAuthorityForwardsToTheTargetNamingTheCaller) {
  KnockWorld world;
  Served door(KnockDoor(world.Hooks()));
  Got got = Post(door.Addr(), std::string(kKnockPath), R"({"target":"berlin"})");
  EXPECT_EQ(got.status, 204);
  ASSERT_EQ(world.posts.size(), 1u);
  // The two spaces are an empty target between the door's address and the sender, oslo.
  EXPECT_EQ(world.posts[0], "100.64.0.2:3737  oslo");

  // The second knock uses the same door. Its failure reaches the caller as a 502 with the post's
  // own error text behind a prefix.
  world.post_result = base::Failf("dial tcp: refused");
  got = Post(door.Addr(), std::string(kKnockPath), R"({"target":"berlin"})");
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, "forwarding the knock: dial tcp: refused\n");
}

// The member's half of the exchange. The caller must be the authority, hub, and the body names the
// knocker in from.
TEST(KnockDoor, AMemberRaisesDemandForTheKnockerTheAuthorityNames) {
  KnockWorld world;
  world.caller = "hub";
  world.facts.role = "member";
  world.facts.self_id = "berlin";
  Served door(KnockDoor(world.Hooks()));
  Got got = Post(door.Addr(), std::string(kKnockPath), R"({"from":"oslo"})");
  EXPECT_EQ(got.status, 204) << got.body;
  std::lock_guard lock(world.mu);
  // The demand is for oslo, taken from the body, and not for hub, which only carried the message.
  EXPECT_EQ(world.demanded, std::vector<std::string>{"oslo"});
}

// The fake door chooses its answer from the body it recorded: a body with berlin in it gets 204,
// any other gets a long 403. That lets one server cover success and refusal.
TEST(PostKnock, SendsTheRequestAndReadsTheRefusal) {
  std::mutex mu;
  std::string seen;
  Served door([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu);
      seen = r.method + " " + r.url.path + " " + r.header.Get("Content-Type") + " " +
             *http::ReadAll(*r.body);
    }
    if (r.header.Get("Content-Type").empty()) return;
    if (seen.find("berlin") != std::string::npos) {
      w.WriteHeader(204);
      return;
    }
    // The refusal starts with two spaces and runs on with 400 z's, so the client has to trim the
    // front and cut the length.
    w.WriteHeader(403);
    (void)w.Write("  a member takes knocks from the authority alone\n" + std::string(400, 'z'));
  });
  auto ok = postKnock(base::Context::Background(), TCP(), door.AddrPort(), "berlin", "");
  EXPECT_TRUE(ok) << ok.error().text();
  // An empty argument is left out of the JSON instead of being sent as an empty field: here only
  // target is present, and in the second call only from.
  EXPECT_EQ(seen, R"(POST /.coravel/knock application/json {"target":"berlin"})");
  auto refused = postKnock(base::Context::Background(), TCP(), door.AddrPort(), "", "oslo");
  ASSERT_FALSE(refused);
  const std::string text = refused.error().text();
  // The 53 characters are 5 for the status prefix, 46 for the sentence, the newline, and the first
  // z. The same prefix is the 5 added to the bound below.
  EXPECT_EQ(text.substr(0, 53), "403: a member takes knocks from the authority alone\nz");
  // At most 256 bytes of the answer are read.
  EXPECT_LE(text.size(), 256u + 5);
  EXPECT_EQ(seen, R"(POST /.coravel/knock application/json {"from":"oslo"})");
}

// ---- the chain route ----

TEST(ChainRoute, FindsTheTargetAndTheAuthoritysDoor) {
  // The route starts at oslo, the device itself, and looks berlin up by overlay address, not by
  // name. The door joins the authority's overlay address with its front door port.
  auto r = chainRouteFor(Network(), "oslo", "100.64.0.2");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->target.device_id, "berlin");
  EXPECT_EQ(r->door.String(), "100.64.0.1:3737");
  // A member gets a label to show for the authority. The authority itself gets an empty one, as it
  // has nobody to chain through.
  EXPECT_EQ(chainAuthorityLabel("oslo", Network()), "hub (100.64.0.1)");
  EXPECT_EQ(chainAuthorityLabel("hub", Network()), "");
}

// Separates two kinds of refusal. ErrNotOnTheRoster covers a host this route does not apply to;
// the other errors mean the target is a known member but the authority cannot be used, and they
// say why.
TEST(ChainRoute, RefusesAsEachMembershipDemands) {
  struct Case {
    std::string name;
    std::function<void(membership::Snapshot&)> change;
    std::string self, host;
    bool roster;  // ErrNotOnTheRoster
    std::string text;
  };
  const std::string not_a_peer =
      "100.64.0.2 is on this network but not a peer of this member (members hold a tunnel to "
      "the authority only), and ";
  // Each change touches one device of a fresh snapshot. Revoking hub gives the text for no
  // authority although authority_device still names it, so being named is not enough.
  const std::vector<Case> cases = {
      {"on the authority", [](auto&) {}, "hub", "100.64.0.2", true, ""},
      {"no device there", [](auto&) {}, "oslo", "100.64.0.9", true, ""},
      {"a name, not an address", [](auto&) {}, "oslo", "berlin", true, ""},
      {"revoked target", [](auto& s) { s.devices[1].revoked = true; }, "oslo", "100.64.0.2", true,
       ""},
      {"revoked authority", [](auto& s) { s.devices[0].revoked = true; }, "oslo", "100.64.0.2",
       false, not_a_peer + "the membership names no authority to chain through"},
      {"no authority door", [](auto& s) { s.devices[0].front_door_port = 0; }, "oslo", "100.64.0.2",
       false, not_a_peer + "the authority hub publishes no front door to chain through"},
      {"bad authority address", [](auto& s) { s.devices[0].overlay_ip = "hub.local"; }, "oslo",
       "100.64.0.2", false,
       "the authority hub publishes overlay_ip \"hub.local\", which is not an "
       "address: "},
  };
  for (const Case& c : cases) {
    membership::Snapshot s = Network();
    c.change(s);
    auto r = chainRouteFor(s, c.self, c.host);
    ASSERT_FALSE(r) << c.name;
    // Comparing with the flag checks both directions: a roster error must be one, and a broken
    // authority must not pass for one.
    EXPECT_EQ(base::Is(r.error(), ErrNotOnTheRoster), c.roster) << c.name;
    // An empty text leaves the wording unchecked. The others are compared as a prefix because the
    // bad address case ends with the address parser's own message.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text().substr(0, c.text.size()), c.text) << c.name;
    }
  }
}

// ---- the chain-dial door and its client ----

// A TCP server on loopback that greets, then echoes until the end of input,
// then says "bye" and closes.
class Echo {
 public:
  // Connections are served one after another on a single thread, so a second client waits until
  // the first has ended its input. The greeting goes out before any read, which lets a test see
  // bytes the target sent unasked.
  Echo() {
    l_ = *netio::Listen("tcp", "127.0.0.1:0");
    serving_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        // Accept fails once the destructor closes the listener, and that is how the thread ends.
        if (!c) return;
        (void)(*c)->Write(std::string_view("hello "));
        char buf[4096];
        for (;;) {
          auto n = (*c)->Read(buf, sizeof buf);
          // An error and an end of input leave the loop alike. The farewell follows only then, so
          // seeing it proves that the client's end of input arrived.
          if (!n || *n == 0) break;
          (void)(*c)->Write(buf, *n);
        }
        (void)(*c)->Write(std::string_view(" bye"));
        (void)(*c)->Close();
      }
    });
  }
  // Closing the listener wakes a waiting Accept but not a Read, so a test must end its connection
  // before the Echo goes or the join would wait.
  ~Echo() {
    (void)l_->Close();
    serving_.join();
  }
  std::string Addr() const { return l_->LocalAddr().text; }

 private:
  std::shared_ptr<netio::Listener> l_;
  std::thread serving_;
};

// Returns whatever arrived before the end or an error, without telling the two apart, and blocks
// for as long as the other side keeps its stream open.
std::string ReadToEnd(netio::Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Only the authority and the door are filled in and the target stays at its default. The name hub
// is what the client's error texts repeat.
ChainRoute RouteTo(const base::AddrPort& door) {
  ChainRoute r;
  r.authority.device_id = "hub";
  r.authority.name = "hub";
  r.door = door;
  return r;
}

TEST(ChainDial, TheDoorChainsAndTheClientHalfClosesWhileTheAnswerFlows) {
  Echo target;
  // Atomic because the dial hook counts on a server thread while the test reads from its own.
  std::atomic<int> dials{0};
  ChainDialDoorHooks hooks;
  hooks.role = [] { return std::string("authority"); };
  // The hook checks the host and port the client asked for, then connects to the Echo instead, so
  // the overlay address never has to be reachable.
  hooks.dial = [&](const base::Context& ctx, const std::string& host, int port) {
    ++dials;
    EXPECT_EQ(host, "100.64.0.2");
    EXPECT_EQ(port, 22);
    return netio::Dial(ctx, "tcp", target.Addr());
  };
  Served door(ChainDialDoor(hooks));
  auto raw = *netio::Dial(base::Context::Background(), "tcp", door.Addr());
  auto chained = ChainOver(raw, RouteTo(door.AddrPort()), "100.64.0.2", 22);
  ASSERT_TRUE(chained) << chained.error().text();
  // The greeting the target sent at once comes through, whether it arrived
  // behind the answer head or after it.
  char buf[6];
  // Reading exactly six bytes takes the greeting alone, so the later comparison holds only what
  // follows the ping.
  ASSERT_TRUE(netio::ReadFull(**chained, buf, 6));
  EXPECT_EQ(std::string(buf, 6), "hello ");
  ASSERT_TRUE((*chained)->Write(std::string_view("ping")));
  // Our end of input reaches the target, whose answer still comes back.
  ASSERT_TRUE(netio::HalfClose(*chained));
  // The echo shows that the ping crossed, and the farewell that the half close did. If the door
  // kept the end of input to itself, the target would go on reading and this call would not
  // return.
  EXPECT_EQ(ReadToEnd(**chained), "ping bye");
  EXPECT_EQ(dials.load(), 1);
  (void)(*chained)->Close();
}

TEST(ChainDial, BytesBehindTheAnswerHeadAreReadFirst) {
  // A door that writes its answer and the stream's first bytes at once.
  auto l = *netio::Listen("tcp", "127.0.0.1:0");
  // A bare listener stands in for the door because an HTTP server would not let the test put the
  // answer head and the stream's first bytes in a single write. The client may then read past the
  // head and has to hand those extra bytes to the first reader.
  std::thread door([&] {
    auto c = l->Accept();
    ASSERT_TRUE(c);
    char buf[1024];
    (void)(*c)->Read(buf, sizeof buf);
    (void)(*c)->Write(std::string(kStreamOK) + "SSH-2.0-test\r\n");
    (void)(*c)->Close();
  });
  auto raw = *netio::Dial(base::Context::Background(), "tcp", l->LocalAddr().text);
  // The host can be any text here, since this door ignores the request and dials nothing.
  auto chained = ChainOver(raw, RouteTo(*base::AddrPort::Parse(l->LocalAddr().text)), "h", 22);
  ASSERT_TRUE(chained) << chained.error().text();
  EXPECT_EQ(ReadToEnd(**chained), "SSH-2.0-test\r\n");
  door.join();
  (void)l->Close();
}

TEST(ChainDial, TheDoorRefusesAsTheTableSays) {
  // The role hook captures this by reference, so one running door can play the authority first and
  // a member later.
  std::string role = "authority";
  ChainDialDoorHooks hooks;
  hooks.role = [&] { return role; };
  // Every dial fails, so a bad request that slipped past the checks would show up as a 502 instead
  // of its 400.
  hooks.dial = [](const base::Context&, const std::string&,
                  int) -> base::Result<std::shared_ptr<netio::Conn>> {
    return base::Failf("connection refused");
  };
  Served door(ChainDialDoor(hooks));
  const std::string path(kChainDialPath);
  struct Case {
    std::string name, method, body;
    int status;
    std::string text;
  };
  // The 5000-character host sits in well-formed JSON with the right port, so its length alone is
  // refused. The last row passes every check and is the only one to get the dial's error.
  const std::vector<Case> cases = {
      {"get", "GET", "", 405, "the chain-dial door takes POST\n"},
      {"no host", "POST", R"({"port":22})", 400, "chain-dial needs a host and a port\n"},
      {"empty host", "POST", R"({"host":"","port":22})", 400,
       "chain-dial needs a host and a port\n"},
      {"not json", "POST", "host=a", 400, "chain-dial needs a host and a port\n"},
      {"over 4 KiB", "POST", R"({"host":")" + std::string(5000, 'a') + R"(","port":22})", 400,
       "chain-dial needs a host and a port\n"},
      {"port 2222", "POST", R"({"host":"100.64.0.2","port":2222})", 400,
       "chain-dial is scoped to the ssh lane: port 22, not 2222\n"},
      {"unreachable", "POST", R"({"host":"100.64.0.2","port":22})", 502,
       "dial 100.64.0.2:22: connection refused\n"},
  };
  for (const Case& c : cases) {
    Got got = Post(door.Addr(), path, c.body, c.method);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.text) << c.name;
  }
  role = "member";
  // The same host and port got past the checks a moment ago, so this 403 is due to the role alone.
  Got got = Post(door.Addr(), path, R"({"host":"100.64.0.2","port":22})");
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body,
            "only the network's authority chains dials — this device is a member and holds a "
            "tunnel to the authority alone\n");

  // The client gives the refusal in its own words.
  auto raw = *netio::Dial(base::Context::Background(), "tcp", door.Addr());
  // Port 2222 would be refused on its own account too. Getting the sentence about the role shows
  // that the door checks the role before the port; the client drops the answer's trailing newline.
  auto chained = ChainOver(raw, RouteTo(door.AddrPort()), "100.64.0.2", 2222);
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().text(),
            "the authority hub would not chain to 100.64.0.2:2222: only the network's authority "
            "chains dials — this device is a member and holds a tunnel to the authority alone");
}

TEST(ChainDial, AnAuthorityThatNeverAnswersFailsTheClientWithinTheBudget) {
  auto l = *netio::Listen("tcp", "127.0.0.1:0");
  // Kept outside the thread so that the connection stays open after the lambda ends. Otherwise the
  // client would see a closed stream instead of silence, and the 200 ms budget would not be
  // tested.
  std::shared_ptr<netio::Conn> held;
  std::thread door([&] { held = *l->Accept(); });
  auto raw = *netio::Dial(base::Context::Background(), "tcp", l->LocalAddr().text);
  auto chained =
      ChainOver(raw, RouteTo(*base::AddrPort::Parse(l->LocalAddr().text)), "h", 22, 200ms);
  ASSERT_FALSE(chained);
  // Searching from position 0 makes this a prefix check, leaving the wording of the timeout itself
  // open.
  EXPECT_EQ(chained.error().text().rfind("the authority hub did not answer the knock: ", 0), 0u)
      << chained.error().text();
  // The join also makes held ready to use here, as the thread is what assigns it.
  door.join();
  (void)held->Close();
  (void)l->Close();
}

// ---- the peer dialer's decisions ----

TEST(PeerDial, ASessionIsLiveUpTo150Seconds) {
  // A moment far from the zero time, so that a handshake field left at its default lies well
  // outside the limit.
  const base::WallTime now = base::WallTime{} + std::chrono::hours(1000);
  std::vector<engine::PeerState> rows(1);
  rows[0].OverlayIP = "100.64.0.2";
  // Known means there is a row for the address; live also needs a recent handshake. A peer can be
  // the first without the second.
  EXPECT_TRUE(PeerSessionIn(rows, "100.64.0.2", now).known);
  EXPECT_FALSE(PeerSessionIn(rows, "100.64.0.2", now).live);  // no handshake yet
  // 149 and 151 seconds lie on either side of the limit; 150 itself is not tried.
  rows[0].LastHandshake = now - 149s;
  EXPECT_TRUE(PeerSessionIn(rows, "100.64.0.2", now).live);
  rows[0].LastHandshake = now - 151s;
  EXPECT_FALSE(PeerSessionIn(rows, "100.64.0.2", now).live);
  EXPECT_FALSE(PeerSessionIn(rows, "100.64.0.3", now).known);
}

// The first argument is the last refresh and the second is now. A zero last refresh means none has
// happened yet and is due at once; otherwise 4999 ms is too early and exactly 5 s is enough.
TEST(PeerDial, DialsWithinFiveSecondsShareOneRefresh) {
  const base::WallTime t0 = base::WallTime{} + std::chrono::hours(1000);
  EXPECT_TRUE(DialSyncDue(base::WallTime{}, t0));
  EXPECT_FALSE(DialSyncDue(t0, t0));
  EXPECT_FALSE(DialSyncDue(t0, t0 + 4999ms));
  EXPECT_TRUE(DialSyncDue(t0, t0 + 5s));
  // A clock set back does not hold refreshes off for good.
  EXPECT_TRUE(DialSyncDue(t0, t0 - 1s));
}

// True needs all three: a row for the device, the on-demand mark, and a tier that is not one of
// the working ones.
TEST(PeerDial, OnDemandPeersChainUnlessTheirTunnelIsUp) {
  for (const char* up : {"direct", "relay", "same-network", "lan-lane"}) {
    EXPECT_FALSE(OnDemandNotUp({{.device_id = "b", .tier = up, .on_demand = true}}, "b")) << up;
  }
  // An empty tier counts as down, so a peer with no reported tier is chained to.
  for (const char* down : {"idle", "unreachable", ""}) {
    EXPECT_TRUE(OnDemandNotUp({{.device_id = "b", .tier = down, .on_demand = true}}, "b")) << down;
  }
  // An idle peer that is not on demand, and a device with no row, both give false and so are not
  // chained on this ground.
  EXPECT_FALSE(OnDemandNotUp({{.device_id = "b", .tier = "idle", .on_demand = false}}, "b"));
  EXPECT_FALSE(OnDemandNotUp({}, "b"));
}

// The text has two independent parts, the endpoint and the handshake. A learned endpoint is shown
// as it is; without one the candidates are listed as being probed, and with neither it says none
// was learned.
TEST(PeerDial, TheDiagnosisSaysWhatTheSessionIs) {
  const base::WallTime now = base::WallTime{} + std::chrono::hours(1000);
  std::vector<engine::PeerState> rows(1);
  rows[0].OverlayIP = "100.64.0.2";
  rows[0].Candidates = {"10.0.0.2:41641", "192.0.2.7:41641"};
  EXPECT_EQ(PeerDiagnosis(rows, "100.64.0.2", now),
            "endpoint probing 10.0.0.2:41641 192.0.2.7:41641, no completed handshake since this "
            "daemon started");
  rows[0].Candidates.clear();
  EXPECT_EQ(PeerDiagnosis(rows, "100.64.0.2", now),
            "endpoint none learned, no completed handshake since this daemon started");
  rows[0].Endpoint = "10.0.0.2:41641";
  // 65.4 seconds prints as 1m5s, in whole seconds.
  rows[0].LastHandshake = now - 65400ms;
  EXPECT_EQ(PeerDiagnosis(rows, "100.64.0.2", now),
            "endpoint 10.0.0.2:41641, last handshake 1m5s ago");
  EXPECT_EQ(PeerDiagnosis(rows, "100.64.0.9", now), "100.64.0.9 is not in the peer set");
  // The rows come in as a result, so a failed read from the engine turns into a sentence as well
  // and the caller needs no separate path for it.
  EXPECT_EQ(PeerDiagnosis(base::Result<std::vector<engine::PeerState>>(
                              base::Fail(base::Errorf("engine closed"))),
                          "100.64.0.2", now),
            "peer state unreadable: engine closed");
}

}  // namespace
}  // namespace dovand
