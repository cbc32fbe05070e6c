// The link door: its road texts and listen address, the link-material
// route and its fetch, and a lane on loopback that takes the network's
// certificate from an authority's route and answers for the link name over
// TLS with the serving station's Wendle.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "daemon/link_door.h"
#include "http/body.h"
#include "httpsname/holder.h"
#include "httpsname/material.h"
#include "netio/kernel.h"
#include "testing/http_test_server.h"
#include "testing/scratch_dir.h"
#include "testing/test_certs.h"

namespace dovand {
namespace {

using namespace std::chrono_literals;

// Each row has the name "st", so the expected texts differ by device ID, port and road.
frontdoor::Peer Row(std::string id, int port, std::string tier = "") {
  frontdoor::Peer p;
  p.DeviceID = std::move(id);
  p.Name = "st";
  p.Port = port;
  p.Tier = std::move(tier);
  return p;
}

TEST(LinkRoads, TextsAndListenAddress) {
  // Self and Through decide the road before the tier does: self, then a chain naming the device it
  // goes through, otherwise a tunnel. The tier follows in parentheses when it isn't empty.
  frontdoor::Peer self = Row("dev-a", 8080);
  self.Self = true;
  frontdoor::Peer chain = Row("dev-c", 21000);
  chain.Through = "dev-auth";
  const frontdoor::Peer relay = Row("dev-r", 22000, "relay");
  const frontdoor::Peer bare = Row("dev-t", 23000);
  EXPECT_EQ(RoadOf(self), "st (dev-a) by self");
  EXPECT_EQ(RoadOf(chain), "st (dev-c) by chain through dev-auth");
  EXPECT_EQ(RoadOf(relay), "st (dev-r) by tunnel (relay)");
  EXPECT_EQ(RoadOf(bare), "st (dev-t) by tunnel");
  EXPECT_EQ(RoadSentence(relay, true, "dev-r", {}),
            "road to the serving station st (dev-r) by tunnel (relay) on 127.0.0.1:22000");
  // In the summary each row is its ID and one word: self, chain, or the tier. A tunnel without a
  // tier is written as "tunnel", as for dev-t.
  const std::vector<frontdoor::Peer> rows = {self, chain, relay, bare};
  EXPECT_EQ(RoadSentence({}, false, "", rows),
            "no road: no serving station learned yet; answering 503 until it is; rows seen (4): "
            "dev-a:self dev-c:chain dev-r:relay dev-t:tunnel");
  // A serving station that is known but has no row gets its own sentence, with its ID, so the log
  // tells "not learned" from "not reachable". With no rows the text ends in the space after the
  // colon.
  EXPECT_EQ(RoadSentence({}, false, "dev-x", {}),
            "no road: the serving station dev-x is not reachable from this device yet; answering "
            "503 until it is; rows seen (0): ");

  // The scheme, port and path are dropped and the host is lowercased. Empty or unparsable input
  // gives an empty host.
  EXPECT_EQ(LinkHost("https://N1.Links.Example:3738/"), "n1.links.example");
  EXPECT_EQ(LinkHost(""), "");
  EXPECT_EQ(LinkHost("::nope"), "");
  const std::string link = "https://n1.links.example:3738/";
  // A bare address takes the link's port, and an empty one means 127.0.0.1. A port in the setting
  // wins over the link's, as 9443 does over 3738. IPv6 gets brackets, a link without a port means
  // 443, and no link gives no listen address.
  EXPECT_EQ(LinkListenAddr("127.0.0.1", link), "127.0.0.1:3738");
  EXPECT_EQ(LinkListenAddr("", link), "127.0.0.1:3738");
  EXPECT_EQ(LinkListenAddr("127.0.0.2:9443", link), "127.0.0.2:9443");
  EXPECT_EQ(LinkListenAddr("::1", link), "[::1]:3738");
  EXPECT_EQ(LinkListenAddr("127.0.0.1", "https://n1.links.example/"), "127.0.0.1:443");
  EXPECT_EQ(LinkListenAddr("127.0.0.1", ""), "");
}

// The same name goes into the certificate, the holder, the link URL and the client's TLS check;
// these must agree for a handshake to succeed.
const std::string kName = "n1.links.example";

// The authority's route on a loopback port, its answers switched by the test.
struct Authority {
  // These are atomic because the test changes them while the server may be running the callbacks
  // that read them.
  std::atomic<bool> is_device{true};
  std::atomic<int> asked{0};
  std::atomic<bool> runs_manager{true};
  std::mutex mu;
  std::optional<httpsname::Material> material;  // guarded by mu
  // Declared last so it is destroyed first, before the flags, mutex and material its callbacks
  // reach through this. Those callbacks also tie the object to its address; the mutex keeps it
  // from being copied or moved.
  httptest::Server server{
      LinkMaterialHandler(LinkMaterialSource{.device_at =
                                                 [this](const base::IPAddr&) {
                                                   // Counted before the decision, so a refused request
                                                   // counts too. A count of 0 therefore means the
                                                   // device lookup was never reached.
                                                   ++asked;
                                                   return is_device ? "dev-b" : "";
                                                 },
                                             .runs_manager = [this] { return runs_manager.load(); },
                                             .material =
                                                 [this] {
                                                   // The return value is copied while the lock is held,
                                                   // so an answer never mixes old and new material.
                                                   std::lock_guard lock(mu);
                                                   return material;
                                                 }})};
  void Hold(httpsname::Material m) {
    std::lock_guard lock(mu);
    material = std::move(m);
  }
  base::AddrPort Addr() const { return base::AddrPort::Parse(server.Addr()).value(); }
};

// Dials the address it is given without any overlay, which works because the stations in these
// tests listen on loopback.
http::DialFunc KernelDial() {
  return [](const base::Context& ctx, std::string_view network, std::string_view addr) {
    return netio::Dial(ctx, network, addr);
  };
}

TEST(LinkMaterial, TheRouteRefusesAndTheFetchSaysWhy) {
  Authority a;
  const auto ctx = base::Context::Background();
  struct Case {
    bool device, manager, held;
    std::string want;
  };
  // Each case breaks one condition and leaves the other two met. The first two hold material, so
  // their refusals can't be put down to a missing certificate.
  const std::vector<Case> cases = {
      {false, true, true, "the authority answered 403 Forbidden"},
      {true, false, true, "the authority answered 404 Not Found"},
      {true, true, false, "the authority answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    a.is_device = c.device;
    a.runs_manager = c.manager;
    if (c.held) a.Hold({kName, "cert", "key"});
    auto got = FetchLinkMaterial(ctx, KernelDial(), a.Addr());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    // Cleared under the lock the route uses. The next case then starts with nothing held, which
    // the third case needs for its 404.
    std::lock_guard lock(a.mu);
    a.material.reset();
  }
  // The bodies and headers of the refusals, and a PUT.
  struct Raw {
    std::string method;
    int status;
    std::string body;
  };
  // The caller is not a device for either request, yet the PUT gets 405 rather than 403: the
  // method is checked before membership.
  a.is_device = false;
  http::Client client;
  for (const auto& [method, status, body] : std::vector<Raw>{
           {"PUT", 405, "GET only\n"}, {"GET", 403, "not a device of this network\n"}}) {
    auto req = http::NewRequest(method, a.server.URL() + std::string(kLinkMaterialPath)).value();
    auto res = client.Do(ctx, req).value();
    EXPECT_EQ(res.status_code, status);
    EXPECT_EQ(res.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(http::ReadAll(*res.body).value(), body);
  }
  // The loop left no material behind, so with both flags on, the one thing missing is the
  // certificate. The body tells this 404 from the one for a station that runs no manager.
  a.is_device = true;
  a.runs_manager = true;
  auto req = http::NewRequest("GET", a.server.URL() + std::string(kLinkMaterialPath)).value();
  auto res = client.Do(ctx, req).value();
  EXPECT_EQ(http::ReadAll(*res.body).value(), "no certificate held yet\n");

  // Held material crosses whole; the dial goes to the authority whatever
  // the request names.
  a.Hold({kName, "CERT", "KEY"});
  auto got = FetchLinkMaterial(ctx, KernelDial(), a.Addr());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (httpsname::Material{kName, "CERT", "KEY"}));
}

// A serving station's Wendle: "/api", the list naming dev-s, and a page.
http::Handler Wendle() {
  // The first answer names system "c" under /api, and the list is served below that same prefix,
  // so the two must change together. Other paths are echoed in the body, which lets a test see
  // that its request reached this station and with which path.
  return [](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/api")
      return (void)w.Write(
          R"({"core_root":"/api","core_version":1,"core_systems":[{"p":"*","s":"c"}]})");
    if (r.url.path == "/api/c/v1/station-wendles")
      return (void)w.Write(R"({"wendles":[{"device_id":"dev-s","serving":true}]})");
    (void)w.Write("S's Wendle " + r.url.path);
  };
}

class LinkLaneTest : public ::testing::Test {
 protected:
  // Starts a lane whose holder lives in the fixture's directory, so material adopted there
  // beforehand is found. The extra hooks run first and the fixture's own are set after them: a
  // test can add keep, observe or started, but its changes to rows, logf or hold would be
  // overwritten.
  std::shared_ptr<LinkLane> Start(std::vector<frontdoor::Peer> rows,
                                  std::function<void(LinkLaneHooks&)> more = nullptr) {
    auto holder = httpsname::NewHolder(dir_.path() / "httpsname", kName);
    EXPECT_TRUE(holder);
    LinkLaneHooks hooks;
    if (more) more(hooks);
    hooks.rows = [rows] { return rows; };
    hooks.overlay_dial = [] { return KernelDial(); };
    hooks.authority_id = [] { return std::optional<std::string>("dev-s"); };
    // The lane may log from its own threads while the test searches the lines, hence the lock.
    hooks.logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    hooks.wire_names = &cache_;
    hooks.hold = 300ms;
    // The link URL says 3738, but port 0 makes the kernel choose, so tests read the real address
    // from the lane's facts.
    auto lane = LinkLane::Start(base::Context::Background(), "https://" + kName + ":3738/",
                                "127.0.0.1:0", *holder, std::move(hooks));
    EXPECT_TRUE(lane);
    return *lane;
  }
  bool Logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts lines that contain the text, not occurrences: each comparison adds 0 or 1.
  int CountLogged(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  template <class F>
  bool Eventually(F f) {
    // Polls 200 times at 25 ms, about 5 seconds, then tries once more so that a change during the
    // last sleep still counts.
    for (int i = 0; i < 200; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return f();
  }
  // An HTTPS request for the link name at the lane's address.
  base::Result<std::pair<int, std::string>> Get(
      const std::string& addr, const std::string& path,
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::TransportConfig tc;
    // The dial ignores the host in the URL and goes to the lane's address, since the link name
    // needn't resolve here. The name still serves for the Host header and the certificate check.
    tc.dial = [addr](const base::Context& c, std::string_view n, std::string_view) {
      return netio::Dial(c, n, addr);
    };
    tc.tls_config.server_name = kName;
    tc.tls_config.trust_pem = cert_.cert_pem;
    http::Client client(http::Transport::New(tc), base::seconds(10));
    auto req = http::NewRequest("GET", "https://" + kName + ":3738" + path).value();
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    auto res = client.Do(base::Context::Background(), req);
    // A failed connection or handshake comes back as an error. A body that can't be read becomes
    // an empty string, so the status stays available.
    if (!res) return base::Fail(res.error());
    auto body = http::ReadAll(*res->body);
    return std::pair{res->status_code, body.value_or("")};
  }

  // A running lane points at cache_ and logs through mu_ and lines_, so the tests close their lane
  // before the fixture goes.
  scratch::Dir dir_{"linkdoor"};
  certtest::MadeCert cert_ = certtest::MakeCert({kName});
  WireNamesCache cache_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LinkLaneTest, FetchesTheCertificateAndAnswersForTheLinkWithTheServingStation) {
  Authority a;
  // Starting without a manager makes the first fetch fail with 404, so the waiting reason can be
  // seen before the certificate is there.
  a.runs_manager = false;
  httptest::Server wendle(Wendle());
  auto lane = Start({Row("dev-s", wendle.Port(), "direct")});
  // No authority known yet, then one that runs no manager.
  ASSERT_TRUE(Eventually([&] { return !lane->facts().reason.empty() && Logged("answers on"); }));
  EXPECT_FALSE(lane->facts().ready);
  lane->setAuthority(a.Addr());
  // The reason is a fixed opening followed by the fetch's own error text, so changing that text in
  // FetchLinkMaterial breaks this comparison too.
  ASSERT_TRUE(Eventually([&] {
    return lane->facts().reason ==
           "waiting for the network's certificate from the authority: the authority answered "
           "404 Not Found";
  })) << lane->facts().reason;

  // Both are set before the authority moves. The fetch that the move wakes must find them, or it
  // would be refused once more.
  a.runs_manager = true;
  a.Hold({kName, cert_.cert_pem, cert_.key_pem});
  // A move of the authority wakes the fetch at once.
  lane->setAuthority({});
  // The address is the same as before; clearing it first is what makes this a move.
  lane->setAuthority(a.Addr());
  ASSERT_TRUE(Eventually([&] { return lane->facts().ready; })) << lane->facts().reason;
  EXPECT_TRUE(
      Logged("link door: the network's certificate for n1.links.example adopted from the "
             "authority (expires "));
  // The serving station is learned from the station's own list, apart from the certificate, so
  // being ready doesn't mean it is known yet.
  EXPECT_TRUE(Eventually([&] { return lane->servingID() == "dev-s"; }));
  EXPECT_TRUE(Logged("link door: the network's serving station is \"dev-s\""));
  EXPECT_TRUE(Logged("link door: https://n1.links.example:3738/ answers on 127.0.0.1:"));

  const std::string addr = lane->facts().addr;
  auto page = Get(addr, "/x");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(*page, (std::pair<int, std::string>{200, "S's Wendle /x"}));
  // Checked without waiting, so the road must be logged by the time the page has been answered.
  EXPECT_TRUE(
      Logged("link door: road to the serving station st (dev-s) by tunnel (direct) on "
             "127.0.0.1:"));
  // Another site's page may not use the link.
  auto cross = Get(addr, "/x", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}});
  ASSERT_TRUE(cross) << cross.error().text();
  // The station answers 200 for any path, so this 403 comes from the door itself.
  EXPECT_EQ(cross->first, 403);
  lane->close();
  EXPECT_EQ(lane->door(), nullptr);
}

// The door hands every call's end to its observer, opens the start episode
// once as it starts, and answers a kept file from disk once the station is
// gone.
TEST_F(LinkLaneTest, TheDoorObservesItsCallsAndServesKeptFilesWithTheStationGone) {
  Authority a;
  a.runs_manager = true;
  a.Hold({kName, cert_.cert_pem, cert_.key_pem});
  // Held by pointer so that the test can stop the station halfway while the lane keeps running.
  auto wendle = std::make_unique<httptest::Server>([](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/assets/app.1.js") {
      // The headers mark the file as unchanging for a year, and the length matches the 7 bytes of
      // "app.1()". The later request relies on this answer having been kept.
      w.Header().Set("Cache-Control", "public, max-age=31536000, immutable");
      w.Header().Set("Content-Length", "7");
      (void)w.Write("app.1()");
      return;
    }
    Wendle()(w, r);
  });
  // Declared before the lane because its hooks hold references to them; they must outlive it. The
  // hooks may run on other threads, so they are atomic.
  std::atomic<int> started{0}, observed{0};
  auto lane = Start({Row("dev-s", wendle->Port(), "direct")}, [&](LinkLaneHooks& hooks) {
    hooks.keep = frontdoor::NewKeep(dir_.path() / "link-keep", frontdoor::kKeepMaxBytes);
    hooks.observe = [&](const frontdoor::CallEnd&) { ++observed; };
    hooks.started = [&] { ++started; };
  });
  // Read without waiting: the hook has already run when Start returns.
  EXPECT_EQ(started.load(), 1);
  lane->setAuthority(a.Addr());
  ASSERT_TRUE(Eventually([&] { return lane->facts().ready; })) << lane->facts().reason;
  const std::string addr = lane->facts().addr;

  auto first = Get(addr, "/assets/app.1.js");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (std::pair<int, std::string>{200, "app.1()"}));
  // The end of a call can be reported after the client has its answer, so the count is polled.
  EXPECT_TRUE(Eventually([&] { return observed.load() >= 1; }));

  wendle.reset();  // the station is gone
  auto kept = Get(addr, "/assets/app.1.js");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, (std::pair<int, std::string>{200, "app.1()"}));
  auto page = Get(addr, "/x");
  ASSERT_TRUE(page) << page.error().text();
  // Shows that the kept file came from disk and not from a station still running. The exact error
  // status is left open.
  EXPECT_NE(page->first, 200) << "a page that was never kept is not served";
  lane->close();
}

TEST_F(LinkLaneTest, FetchesOnlyOnceTheHeldCertificateIsInItsLastThird) {
  const auto now = std::chrono::system_clock::now();
  // Valid for 61 + 29 = 90 days with 29 left. A third is 30 days, so this one is just inside its
  // last third, though still valid.
  const auto late = certtest::MakeCert({.dns_names = {kName},
                                        .not_before = now - base::hours(24 * 61),
                                        .not_after = now + base::hours(24 * 29)});
  Authority a;
  a.Hold({kName, cert_.cert_pem, cert_.key_pem});
  // The case without a fetch comes first. The log lines aren't cleared in between, so an adoption
  // logged earlier would satisfy the second case falsely.
  for (const auto& [held, fetched] : {std::pair{cert_, false}, std::pair{late, true}}) {
    {
      // The material is adopted through a holder of its own that is gone before the lane starts,
      // so the lane has to load it from the directory.
      auto holder = httpsname::NewHolder(dir_.path() / "httpsname", kName);
      ASSERT_TRUE(holder);
      ASSERT_TRUE((*holder)->Adopt({kName, held.cert_pem, held.key_pem}));
    }
    a.asked = 0;
    auto lane = Start({});
    lane->setAuthority(a.Addr());
    ASSERT_TRUE(Eventually([&] { return lane->facts().ready; })) << lane->facts().reason;
    if (fetched) {
      EXPECT_TRUE(Eventually([&] { return Logged("adopted from the authority"); }));
    } else {
      // Something that must not happen can't be polled for, so a wrong fetch gets 200 ms to show
      // itself.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(a.asked, 0);
    }
    lane->close();
  }
}

TEST_F(LinkLaneTest, WithoutAServingStationPagesWaitAndTheSentenceIsLoggedOnce) {
  // A held certificate valid for the name: the door serves at once, and
  // nothing is fetched.
  {
    auto holder = httpsname::NewHolder(dir_.path() / "httpsname", kName);
    ASSERT_TRUE(holder);
    ASSERT_TRUE((*holder)->Adopt({kName, cert_.cert_pem, cert_.key_pem}));
  }
  // No authority is ever set in this test, so being ready can come from the held certificate
  // alone.
  auto lane = Start({});
  ASSERT_TRUE(Eventually([&] { return lane->facts().ready; })) << lane->facts().reason;
  const std::string addr = lane->facts().addr;
  // A browser navigation and an API call are both tried, as the door may answer them differently.
  // Both must give 503, and the API body must carry the reason.
  auto page = Get(addr, "/", {{"Sec-Fetch-Mode", "navigate"}});
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->first, 503);
  auto call = Get(addr, "/api/x", {{"Accept", "application/json"}});
  ASSERT_TRUE(call) << call.error().text();
  EXPECT_EQ(call->first, 503);
  EXPECT_NE(call->second.find("no serving station learned yet"), std::string::npos) << call->second;
  // Two requests have met the missing road by now, yet one line is expected: the sentence is
  // logged when the state is found, not for each request.
  EXPECT_EQ(CountLogged("link door: no road: no serving station learned yet; answering 503 until "
                        "it is; rows seen (0): "),
            1);
  EXPECT_FALSE(Logged("adopted from the authority"));
  lane->close();
}

}  // namespace
}  // namespace dovand
