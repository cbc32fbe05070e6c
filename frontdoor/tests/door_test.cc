// The front door over real loopback sockets: host routing and the landing
// page, what a proxied request carries, the fence, the upstream outcomes,
// the same-site guard, starting and stopping.
#include <gtest/gtest.h>

#include <thread>

#include "frontdoor/tests/door_fixture.h"
#include "netio/kernel.h"

namespace frontdoor::test {
namespace {

// Echo puts the name it is given first in the body, so a test can tell from an answer alone which
// station took the request and which of the watched headers arrived with it.
struct Station {
  explicit Station(std::string name) : srv(Echo(name)) {}
  httptest::Server srv;
};

class HostRoutingTest : public ::testing::Test {
 protected:
  // The stations are built first and the door last, with hooks that point into rows and log. No
  // row exists until a test calls rows.Set, so each test decides what the door can route to.
  HostRoutingTest() : studio("studio"), office("office") {
    Config cfg;
    cfg.Peers = rows.Hook();
    cfg.Logf = log.Hook();
    door = Door(std::move(cfg));
  }
  // The port comes from the running test server, so the row can only be made once the fixture
  // exists. It leaves Self unset, which makes this the other device's station.
  Peer StudioRow() {
    return {.DeviceID = "dev-aaaaaaaaaaaa",
            .Name = "Studio",
            .Port = studio.srv.Port(),
            .Tier = "direct"};
  }
  // Self marks this row as the door's own machine. The landing page test expects a remark beside
  // it, and no Tier is given.
  Peer OfficeRow() {
    return {
        .DeviceID = "dev-bbbbbbbbbbbb", .Name = "Office", .Port = office.srv.Port(), .Self = true};
  }

  // Members are destroyed in reverse order, so the fixture lets go of the door before the rows and
  // log whose addresses its hooks hold, and before the stations it sends requests to. Keep door
  // last.
  Station studio, office;
  Rows rows;
  Log log;
  std::shared_ptr<Server> door;
};

TEST_F(HostRoutingTest, TheBareDomainByNumberOfStations) {
  struct Case {
    std::vector<Peer> rows;
    int status;
    std::string body_part;
  };
  // One row sends the bare domain straight to that station with path and query intact. No row
  // gives a 404 text, and two rows give the list to choose from.
  const Case cases[] = {
      {{StudioRow()}, 200, "studio GET /x?y=1\n"},
      {{}, 404, "No station in this network publishes a Wendle."},
      {{StudioRow(), OfficeRow()}, 200, "<title>Wendles</title>"},
  };
  // One door serves all three cases, so each passes only if the door reads the rows again after
  // Set.
  for (const Case& c : cases) {
    rows.Set(c.rows);
    // The name is partly in capitals and its port is not the door's; neither may change the
    // routing.
    Answer a = Ask(door->Port(), "WENDLE.localhost:3737", "/x?y=1");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_TRUE(Contains(a.body, c.body_part)) << a.body;
  }
}

TEST_F(HostRoutingTest, LandingPageListsLabelsLinkedOnTheDoorsPort) {
  // The name <b> has to come out as the plain label b in both the link's host and its text. Port 1
  // does not matter, because this test only lists the station and never asks for it.
  rows.Set({StudioRow(), OfficeRow(), {.DeviceID = "dev-cccccccccccc", .Name = "<b>", .Port = 1}});
  // None of these hosts names a station, so an address, localhost and a foreign name with a port
  // all get the list.
  for (std::string host : {"127.0.0.1", "localhost", "example.test:80"}) {
    Answer a = Ask(door->Port(), host);
    EXPECT_EQ(a.status, 200) << host;
    EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
    // Links have to carry the port the door really listens on, even when the Host header says 80.
    std::string p = std::to_string(door->Port());
    // Byte order of the labels; the self row marked.
    size_t d = a.body.find("<a href=\"http://b.wendle.localhost:" + p + "/\">b</a></li>");
    size_t o = a.body.find("<a href=\"http://office.wendle.localhost:" + p +
                           "/\">office</a> \u2014 this machine</li>");
    size_t s = a.body.find("<a href=\"http://studio.wendle.localhost:" + p + "/\">studio</a></li>");
    // A failed find gives npos, the largest size_t. A missing studio link would therefore still
    // satisfy o < s below, so each position is checked by itself before the order.
    EXPECT_NE(d, std::string::npos) << a.body;
    EXPECT_NE(o, std::string::npos) << a.body;
    EXPECT_NE(s, std::string::npos) << a.body;
    EXPECT_TRUE(d < o && o < s) << a.body;
  }
  // An unknown label under the domain gets the same kind of page, but with status 404, so a tool
  // can tell it from a real landing page.
  Answer unknown = Ask(door->Port(), "nobody.wendle.localhost:3737");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(Contains(unknown.body, "Wendles on this network")) << unknown.body;
}

TEST_F(HostRoutingTest, CurlGetsTheLandingPageAndAStation) {
  rows.Set({StudioRow(), OfficeRow()});
  std::string landing = Curl(door->Port(), "wendle.localhost", "/");
  EXPECT_TRUE(landing.starts_with("HTTP/1.1 200 OK\r\n")) << landing;
  EXPECT_TRUE(Contains(landing, "Content-Type: text/html; charset=utf-8\r\n")) << landing;
  EXPECT_TRUE(Contains(landing, "studio.wendle.localhost")) << landing;

  std::string got = Curl(door->Port(), "studio.wendle.localhost", "/app/page?q=1");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(Contains(got, "studio GET /app/page?q=1\n")) << got;
  // The station sees the host the browser asked for, with the door's port, and not the loopback
  // address the door dialled.
  EXPECT_TRUE(Contains(got, fmt::format("Host: studio.wendle.localhost:{}\n", door->Port())))
      << got;
}

TEST_F(HostRoutingTest, ForwardingHeadersAndAForgedCallerNeverPassOn) {
  rows.Set({StudioRow(), OfficeRow()});
  // The device header is forged with hyphens and with underscores. Echo looks for both spellings,
  // so either one getting through would show in the body.
  http::Header forged = Headers({{"X-ZELT-Forwarded-Device", "dev-ffffffffffff"},
                                 {"X-ZELT_Forwarded_Device", "dev-ffffffffffff"},
                                 {"X-Forwarded-For", "203.0.113.9"},
                                 {"X-Forwarded-Host", "evil.example"},
                                 {"Forwarded", "for=203.0.113.9"}});
  // The own station and the other device's are reached under different rules, so both are asked.
  // This door has no Caller hook, so nothing takes the place of the removed device header.
  for (std::string host : {"studio.wendle.localhost", "office.wendle.localhost"}) {
    Answer a = Ask(door->Port(), host, "/", forged);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_FALSE(Contains(a.body, "dev-ffffffffffff")) << a.body;
    // One search covers all five headers: each name contains this word, and Echo prints a header
    // only when it has a value.
    EXPECT_FALSE(Contains(a.body, "Forwarded")) << a.body;
  }
}

TEST(FrontDoorTest, TheDoorNamesTheCallerToOtherStationsAndStampsItsOwn) {
  Station studio("studio"), own("own");
  Rows rows;
  rows.Set({{.DeviceID = "dev-aaaaaaaaaaaa", .Name = "Studio", .Port = studio.srv.Port()},
            {.DeviceID = "dev-bbbbbbbbbbbb", .Name = "Own", .Port = own.srv.Port(), .Self = true}});
  // The OnRoute hook fills this list while the door serves, so mu guards both the hook's push and
  // the check at the end.
  std::vector<std::string> routed;
  std::mutex mu;
  Config cfg;
  cfg.Peers = rows.Hook();
  // The hook receives the remote address with its port, hence the colon in the prefix. An empty
  // result means the caller has no known device.
  cfg.Caller = [](std::string_view remote) {
    return remote.starts_with("127.0.0.1:") ? "dev-cafecafecafe" : "";
  };
  cfg.Stamp = [](http::ProxyRequest& pr) { pr.out.header.Set("X-Stamped", "yes"); };
  cfg.OnRoute = [&](const Peer& p) {
    std::lock_guard lk(mu);
    routed.push_back(p.DeviceID);
  };
  auto door = Door(std::move(cfg));
  http::Header forged = Headers({{"X-ZELT-Forwarded-Device", "dev-ffffffffffff"}});

  Answer other = Ask(door->Port(), "studio.wendle.localhost", "/", forged);
  // The forged name gives way to the one Caller returned for this connection. The stamp stays
  // away, since this station is another device's.
  EXPECT_TRUE(Contains(other.body, "X-ZELT-Forwarded-Device: dev-cafecafecafe\n")) << other.body;
  EXPECT_FALSE(Contains(other.body, "X-Stamped")) << other.body;

  Answer self = Ask(door->Port(), "own.wendle.localhost", "/", forged);
  EXPECT_TRUE(Contains(self.body, "X-Stamped: yes\n")) << self.body;
  // The door's own station gets the stamp and no device header at all, neither the forged one nor
  // the one Caller would give.
  EXPECT_FALSE(Contains(self.body, "Forwarded-Device")) << self.body;

  std::lock_guard lk(mu);
  EXPECT_EQ(routed, std::vector<std::string>{"dev-aaaaaaaaaaaa"});  // never the self row
}

TEST(FrontDoorTest, AliasesStandForALabel) {
  Station studio("studio");
  Rows rows;
  rows.Set({{.DeviceID = "dev-aaaaaaaaaaaa", .Name = "Studio", .Port = studio.srv.Port()}});
  Config cfg;
  cfg.Peers = rows.Hook();
  // An alias maps a whole host name to a label. The keys are lower case and have no port, yet
  // LINK.example.test:3738 has to match, so case and port are dropped before the lookup.
  cfg.Aliases = [] {
    return std::map<std::string, std::string>{{"link.example.test", "studio"},
                                              {"gone.example.test", "nobody"}};
  };
  cfg.NoRoad = [] { return std::string("no serving station learned yet"); };
  auto door = Door(std::move(cfg));
  EXPECT_TRUE(Contains(Ask(door->Port(), "LINK.example.test:3738").body, "studio GET /"));
  // This alias is known but its label has no row. The caller gets the NoRoad text plus a newline
  // and a 503 asking for a retry in three seconds, not the 404 list an unknown label gets.
  Answer none = Ask(door->Port(), "gone.example.test");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "no serving station learned yet\n");
  EXPECT_EQ(none.header.Get("Retry-After"), "3");
  EXPECT_EQ(none.header.Get("Cache-Control"), "no-store");
}

// The fence: routes still answer a fenced caller; stations do not, except
// other devices' ones on a door whose fenced callers reach peers.
TEST(FrontDoorTest, FencedCallers) {
  Station studio("studio"), own("own");
  Rows rows;
  rows.Set({{.DeviceID = "dev-aaaaaaaaaaaa", .Name = "Studio", .Port = studio.srv.Port()},
            {.DeviceID = "dev-bbbbbbbbbbbb", .Name = "Own", .Port = own.srv.Port(), .Self = true}});
  for (bool reaches : {false, true}) {
    // A fresh log for each pass keeps the first pass's refusals from satisfying the second. When
    // peers are reachable, only the request to the own station can write the expected line.
    Log log;
    Config cfg;
    cfg.Peers = rows.Hook();
    cfg.Logf = log.Hook();
    // Every caller counts as fenced here, and the device name in the pair is the one the refusal's
    // log line has to show.
    cfg.Fenced = [](std::string_view) {
      return std::pair<std::string, bool>{"dev-fe0cedfe0ced", true};
    };
    cfg.FencedReachesPeers = reaches;
    cfg.Routes["/.coravel/knock"] = [](http::ResponseWriter& w, http::Request&) {
      (void)w.Write("knocked\n");
    };
    auto door = Door(std::move(cfg));

    // The host names no station, so the route has to be chosen by path alone, before host routing
    // and in spite of the fence.
    Answer knock = Ask(door->Port(), "anything", "/.coravel/knock", {}, "POST");
    EXPECT_EQ(knock.status, 200);
    EXPECT_EQ(knock.body, "knocked\n");

    Answer other = Ask(door->Port(), "studio.wendle.localhost", "/page");
    Answer self = Ask(door->Port(), "own.wendle.localhost", "/page");
    EXPECT_EQ(self.status, 403);
    EXPECT_EQ(self.header.Get("X-Dovan-Fenced"), "1");
    EXPECT_EQ(self.body,
              "this device's calls come through the CDN; this door answers it the network's "
              "control routes only\n");
    // FencedReachesPeers changes the outcome for the other device's station only: 403 without it,
    // 200 with it. The own station refuses in both passes.
    EXPECT_EQ(other.status, reaches ? 200 : 403) << other.body;
    EXPECT_TRUE(
        log.Has("front door: refused GET /page from dev-fe0cedfe0ced: a fenced peer "
                "(-fence-peer): its calls come through the CDN"))
        << log.All();
  }
}

// A failure before any byte went upstream is "not-sent"; one after the
// head went out is "unknown" and names the station that took it.
TEST(FrontDoorTest, UpstreamOutcomesOverCurl) {
  auto closed = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(closed);
  // Listening on port 0 yields a free port. Its number is noted and the listener closed, so a dial
  // to it is refused before any byte of a request is sent.
  int dead_port = std::stoi((*http::SplitHostPort((*closed)->LocalAddr().text)).second);
  (void)(*closed)->Close();
  // Hijack takes the connection away from the HTTP server. Closing it unanswered makes the door
  // meet the end of the stream after its request went out but before a status line.
  httptest::Server breaks([](http::ResponseWriter& w, http::Request&) {
    auto h = w.Hijack();
    if (h) (void)h->conn->Close();
  });
  Rows rows;
  // The tier of the first row turns up in the error text as "(relay)". The second row has no name,
  // so its device ID has to serve as label, in the message and in the log.
  rows.Set({{.DeviceID = "dev-aaaaaaaaaaaa", .Name = "Studio", .Port = dead_port, .Tier = "relay"},
            {.DeviceID = "dev-bbbbbbbbbbbb", .Name = "", .Port = breaks.Port()}});
  Log log;
  Config cfg;
  cfg.Peers = rows.Hook();
  cfg.Logf = log.Hook();
  auto door = Door(std::move(cfg));

  std::string not_sent = Curl(door->Port(), "studio.wendle.localhost", "/");
  EXPECT_TRUE(not_sent.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << not_sent;
  EXPECT_TRUE(Contains(not_sent, "X-Zelt-Upstream-Outcome: not-sent\r\n")) << not_sent;
  EXPECT_TRUE(not_sent.ends_with("\r\n\r\ncannot reach Studio's Wendle right now (relay)\n"))
      << not_sent;

  // A POST shows why the two outcomes are kept apart: the station may already have acted on it, so
  // the caller must not take the 502 as proof that nothing happened.
  std::string unknown =
      Curl(door->Port(), "dev-bbbbbbbbbbbb.wendle.localhost", "/", "-X POST -d x=1");
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << unknown;
  EXPECT_TRUE(Contains(unknown, "X-Zelt-Upstream-Outcome: unknown\r\n")) << unknown;
  // The brackets hold the underlying error, whose wording is not fixed, so the text is checked on
  // both sides of it.
  EXPECT_TRUE(Contains(
      unknown, "\r\n\r\ndev-bbbbbbbbbbbb's Wendle took the request, but its answer broke off ("))
      << unknown;
  EXPECT_TRUE(unknown.ends_with("); it may have been done\n")) << unknown;
  std::string logs = log.All();
  EXPECT_TRUE(Contains(logs, "frontdoor: proxy to Studio (not-sent): ")) << logs;
  EXPECT_TRUE(Contains(logs, "frontdoor: proxy to dev-bbbbbbbbbbbb (unknown): ")) << logs;
}

// The local front door's guard: another site's page cannot drive a station
// through 127.0.0.1, while navigations and tools without Sec-Fetch-Site pass.
TEST(FrontDoorTest, SameSiteGuardOverCurl) {
  Station studio("studio");
  Rows rows;
  rows.Set({{.DeviceID = "dev-aaaaaaaaaaaa", .Name = "Studio", .Port = studio.srv.Port()}});
  Config cfg;
  cfg.Peers = rows.Hook();
  cfg.SameSiteOnly = true;
  auto door = Door(std::move(cfg));
  // Every case asks for the same path on the same station, so the headers and the method in args
  // alone decide the outcome.
  auto curl = [&](const std::string& args) {
    return Curl(door->Port(), "studio.wendle.localhost", "/api/delete", args);
  };
  std::string fetch = curl("-X POST -H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: cors'");
  EXPECT_TRUE(fetch.starts_with("HTTP/1.1 403 Forbidden\r\n")) << fetch;
  EXPECT_TRUE(fetch.ends_with(
      "\r\n\r\nthis door answers the person's own pages, not another site's requests\n"))
      << fetch;
  // The header's value is matched without regard to case. An image load is a plain GET, but its
  // mode is not navigate, so it is refused too.
  std::string img = curl("-H 'Sec-Fetch-Site: Cross-Site' -H 'Sec-Fetch-Mode: no-cors'");
  EXPECT_TRUE(img.starts_with("HTTP/1.1 403")) << img;
  std::string form = curl("-X POST -H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: navigate'");
  EXPECT_TRUE(form.starts_with("HTTP/1.1 403")) << form;  // a navigation, but not GET or HEAD

  // These pass for different reasons: a cross-site GET that is a navigation, a POST from the
  // station's own page, and a POST with no Sec-Fetch-Site, as command-line tools send it.
  for (std::string args :
       {"-H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: navigate'",
        "-H 'Sec-Fetch-Site: same-origin' -H 'Sec-Fetch-Mode: cors' -X POST", "-X POST"}) {
    std::string ok = curl(args);
    EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << args << "\n" << ok;
  }
}

TEST(FrontDoorTest, StartErrorsAndDrain) {
  // Start errors come back as values. An empty address and a null listener are each refused with a
  // fixed text of their own.
  EXPECT_EQ(fmt::format("{}", Serve(Config{}).error()), "frontdoor: listen address is empty");
  EXPECT_EQ(fmt::format("{}", ServeListener(nullptr, 1, Config{}).error()),
            "frontdoor: no listener");
  // This listener stays open to the end of the test, so a second listen on its exact address has
  // to fail. Only the start of the message is compared, since the system's reason follows it.
  auto taken = netio::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  Config cfg;
  cfg.Addr = (*taken)->LocalAddr().text;
  auto busy = Serve(cfg);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(
      fmt::format("{}", busy.error()).starts_with("frontdoor: listen on " + cfg.Addr + ": "))
      << fmt::format("{}", busy.error());

  // An event stream through the door ends when the door drains.
  httptest::Server events([](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: one\n\n");
    (void)w.Flush();
    // The handler holds the stream open until its request is cancelled. If it returned by itself,
    // the stream would end without the drain and the test would show nothing.
    r.ctx.Wait();
  });
  Rows rows;
  rows.Set({{.DeviceID = "dev-aaaaaaaaaaaa", .Name = "Studio", .Port = events.Port()}});
  Config dc;
  dc.Peers = rows.Hook();
  auto door = Door(dc);
  std::string port = std::to_string(door->Port());
  // Curl blocks until the stream ends, so stopping needs a thread of its own. The 300 ms let curl
  // connect and read the first event before the door stops accepting; Drain then has a live stream
  // to end.
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    door->StopAccepting();
    EXPECT_TRUE(door->Drain(base::Context()));
  });
  std::string got = Curl(door->Port(), "studio.wendle.localhost", "/events", "-N");
  stop.join();
  EXPECT_TRUE(Contains(got, "data: one")) << got;
  // After the drain a new request gets no HTTP answer at all, only curl's own error text.
  EXPECT_FALSE(Contains(Curl(door->Port(), "studio.wendle.localhost", "/"), "HTTP/1.1"));
}

}  // namespace
}  // namespace frontdoor::test
