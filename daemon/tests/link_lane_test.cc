// The HTTPS link lane: publishing with its pacing, and serving the link
// name over TLS with a certificate pebble issued by DNS-01 through the
// accounts service.
#include "daemon/link_lane.h"

#include <gtest/gtest.h>

#include <thread>

#include "hosted/client.h"
#include "http/body.h"
#include "http/client.h"
#include "http/message.h"
#include "httpsname/names.h"
#include "netio/kernel.h"
#include "testing/fake_accounts.h"
#include "testing/fake_hosted.h"
#include "testing/pebble.h"
#include "testing/scratch_dir.h"

namespace dovand {
namespace {

// Collects log lines from whichever thread writes them. The sink keeps a pointer to this object,
// so the log must outlive a lane that uses it.
class Log {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    };
  }
  // Matches by prefix, so a test can leave out the changing end of a line.
  int Count(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix);
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class LinkLaneTest : public ::testing::Test {
 protected:
  // The network is created through the hosted fake, so that member has to be declared before it.
  // The DNS address is passed to the accounts fake at construction, which is why a derived fixture
  // must know it this early.
  explicit LinkLaneTest(std::string dns_management = "")
      : acc_(accountstest::FakeAccounts::Options{.dns_management = std::move(dns_management)}),
        net_(svc_.CreateNetwork()) {
    // The two fakes have to agree: the hosted one hands out "att-1" for an attest request, and the
    // accounts one accepts that value for this network. If they differed, the link could not be
    // published.
    acc_.TrustAttestation("att-1", net_.network_id);
    svc_.SetInterceptor(
        [](const hostedtest::RecordedRequest& r) -> std::optional<hostedtest::Answer> {
          if (r.path.ends_with("/attest")) {
            return hostedtest::Answer{200, R"({"attestation":"att-1"})", {}};
          }
          return std::nullopt;
        });
    hc_ = hosted::NewHostedClient(svc_.URL(), net_.network_id, net_.authority_credential);
    hc_->WithAccountsURL(acc_.URL() + "/");
  }

  HttpsLaneConfig Settings() {
    HttpsLaneConfig cfg;
    cfg.hosted = hc_;
    cfg.logf = log_.Sink();
    cfg.dir = dir_.path() / "httpsname";
    // A loopback address in place of a real issuer, so these tests never ask a public one. The
    // pebble test puts its own directory here.
    cfg.acme_directory = "http://127.0.0.1:1/directory";
    cfg.propagation_wait = base::Duration(-1);
    return cfg;
  }
  int Publishes() { return acc_.CountRequests("PUT", "/v1/link"); }

  hostedtest::FakeHosted svc_;
  accountstest::FakeAccounts acc_;
  hostedtest::FoundedNetwork net_;
  std::shared_ptr<hosted::HostedClient> hc_;
  scratch::Dir dir_{"httpslane"};
  Log log_;
};

TEST_F(LinkLaneTest, PublishingIsPacedAndTheNameStays) {
  // Time moves only when the test advances it, so the retry interval is checked to the second
  // without sleeping.
  base::ManualClock clock;
  auto cfg = Settings();
  cfg.clock = &clock;
  auto lane = HttpsLane::Make(base::Context(), cfg);
  base::Context ctx;

  acc_.SetLinksConfigured(false);
  lane->publish(ctx, "100.83.0.1");
  // A changed address doesn't get round the pacing: after a refusal the second call sends nothing,
  // and the count stays at 1.
  lane->publish(ctx, "100.83.0.2");
  EXPECT_EQ(Publishes(), 1);
  // One second short of the interval is still quiet, and the full interval asks again, so the
  // limit itself counts as due.
  clock.Advance(kHTTPSUnconfiguredRetry - base::seconds(1));
  lane->publish(ctx, "100.83.0.1");
  EXPECT_EQ(Publishes(), 1);
  clock.Advance(base::seconds(1));
  lane->publish(ctx, "100.83.0.1");
  EXPECT_EQ(Publishes(), 2);
  // Two requests have been refused by now, but the sentence is logged once.
  EXPECT_EQ(log_.Count("https link: the control plane publishes no links; nothing to issue for "
                       "until it does (asked again hourly)"),
            1);
  EXPECT_EQ(lane->current(), "");
  EXPECT_FALSE(lane->currentManager());

  // The second refusal started a new interval, so a full one must pass before the lane notices
  // that links are now configured.
  clock.Advance(kHTTPSUnconfiguredRetry);
  acc_.SetLinksConfigured(true);
  lane->publish(ctx, "100.83.0.1");
  EXPECT_EQ(Publishes(), 3);
  const std::string name = lane->current();
  EXPECT_TRUE(name.ends_with(".links.example.test")) << name;
  EXPECT_TRUE(lane->currentManager());
  EXPECT_EQ(log_.Count("https link: " + name + " → 100.83.0.1 published"), 1);

  lane->publish(ctx, "100.83.0.1");  // the same address: nothing asked
  EXPECT_EQ(Publishes(), 3);
  lane->publish(ctx, "100.83.0.9");  // a new one republishes, the name stays
  EXPECT_EQ(Publishes(), 4);
  EXPECT_EQ(lane->current(), name);
  EXPECT_FALSE(lane->ready());  // no door: nothing listens
  lane->close();
  lane->publish(ctx, "100.83.0.10");  // closed: nothing more
  EXPECT_EQ(Publishes(), 4);
}

// A door that comes up while the lane closes is closed at once, not left
// serving with nobody to close it.
TEST_F(LinkLaneTest, ADoorMadeAfterCloseIsClosedAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool listening = false, go_on = false;
  std::string addr;
  auto cfg = Settings();
  // Holds the lane in the middle of opening its door: it reports that the listener exists, then
  // waits until the test lets it go. Waiting on the condition releases the mutex, so the test can
  // take it to set go_on.
  cfg.listen = [&](int) -> base::Result<std::shared_ptr<netio::Listener>> {
    auto l = netio::Listen("tcp4", "127.0.0.1:0");
    std::unique_lock lk(mu);
    if (l) addr = (*l)->LocalAddr().text;
    listening = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go_on; });
    return l;
  };
  auto lane = HttpsLane::Make(base::Context(), cfg);
  lane->publish(base::Context(), "100.83.0.1");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return listening; }));
  }
  // Closing waits for the blocked listen call, so it needs its own thread. Called here directly,
  // it would never return, since this thread is the one that sets go_on.
  std::thread closer([&] { lane->close(); });
  for (int i = 0; i < 200 && !lane->current().empty() && lane->door(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // close is waiting for serve
  {
    std::lock_guard lk(mu);
    go_on = true;
    cv.notify_all();
  }
  closer.join();
  EXPECT_FALSE(lane->door());
  // A missing door alone could hide a listener left open, so the port itself is dialled and must
  // refuse.
  EXPECT_FALSE(netio::Dial(base::Context(), "tcp4", addr));
  EXPECT_EQ(log_.Count("https link: " + httpsname::URL(lane->current()) + " answers"), 0);
}

TEST(LinkAlias, TheServingStationsLabelOrNone) {
  std::vector<frontdoor::Peer> rows = {{.DeviceID = "dev-a", .Name = "alpha", .Port = 8080},
                                       {.DeviceID = "dev-b", .Name = "beta", .Port = 9090}};
  using Table = std::map<std::string, std::string>;
  // The label is the peer's name. The link keeps its entry even when the station is unset or not
  // among the rows, with an empty label, so a lookup tells "no station" from "not the link".
  EXPECT_EQ(LinkAlias("n1.links", rows, "dev-b"), (Table{{"n1.links", "beta"}}));
  EXPECT_EQ(LinkAlias("n1.links", rows, ""), (Table{{"n1.links", ""}}));
  EXPECT_EQ(LinkAlias("n1.links", rows, "dev-gone"), (Table{{"n1.links", ""}}));
}

// Started before the fakes, which are told its DNS test server.
struct PebbleFirst {
  pebbletest::Pebble ca_;
};

// Bases are built from left to right, so pebble is up before the LinkLaneTest constructor takes
// its DNS address. As an ordinary member it would be built after that base, too late to be asked.
class LinkLanePebble : public PebbleFirst, public LinkLaneTest {
 protected:
  LinkLanePebble() : LinkLaneTest(ca_.DNSManagementURL()) {}
};

TEST_F(LinkLanePebble, ServesTheLinkNameOverTLSOnceTheCertificateIsIssued) {
  if (ca_.Error()) GTEST_SKIP() << "no pebble: " << ca_.Error().text();
  auto root = ca_.RootPEM();
  ASSERT_TRUE(root) << root.error().text();
  std::mutex mu;
  std::string door_addr;
  auto cfg = Settings();
  cfg.acme_directory = ca_.DirectoryURL();
  // Two trust roots are in play: this one is for the lane's own calls to the directory, while the
  // root read above checks the certificate that pebble issues.
  cfg.acme_ca = ca_.TrustPEM();
  cfg.listen = [&](int port) -> base::Result<std::shared_ptr<netio::Listener>> {
    // The lane must ask for the link's fixed port, but gets a free loopback port instead, so the
    // test doesn't depend on that port being unused.
    EXPECT_EQ(port, httpsname::kPort);
    auto l = netio::Listen("tcp4", "127.0.0.1:0");
    if (l) {
      std::lock_guard lk(mu);
      door_addr = (*l)->LocalAddr().text;
    }
    return l;
  };
  cfg.no_road = [] { return std::string("no serving station learned yet"); };
  std::shared_ptr<HttpsLane> lane;
  // The callback reads the lane pointer, which is still empty until Make returns. Taking the mutex
  // makes an early call from another thread wait for the assignment.
  cfg.aliases = [&] {
    std::lock_guard lk(mu);
    return LinkAlias(lane->current(), {}, "");
  };
  {
    // Held across Make as well as the assignment. This works as long as Make doesn't call aliases
    // on this same thread, which would block on the mutex.
    std::lock_guard lk(mu);
    lane = HttpsLane::Make(base::Context(), cfg);
  }
  lane->publish(base::Context(), "100.83.0.1");
  const std::string name = lane->current();
  ASSERT_FALSE(name.empty());
  // Issuing takes several exchanges with pebble, so up to 300 waits of 50 ms, about 15 seconds,
  // are allowed. If that runs out, pebble's log is printed.
  for (int i = 0; i < 300 && !lane->ready(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(lane->ready()) << ca_.Log();
  EXPECT_EQ(log_.Count("https link: " + httpsname::URL(name) + " answers on the overlay"), 1);
  EXPECT_TRUE(lane->door());

  // A browser's view: pebble's root, the link name, h2 offered first.
  std::string addr;
  {
    std::lock_guard lk(mu);
    addr = door_addr;
  }
  auto raw = netio::Dial(base::Context(), "tcp4", addr);
  ASSERT_TRUE(raw);
  // The name is both sent in the handshake and checked against the certificate, so success shows
  // that the certificate was issued for this link.
  netio::TLSClientConfig tc{.server_name = name, .trust_pem = *root};
  tc.alpn = {"h2", "http/1.1"};
  auto tls = netio::TLSClient(base::Context(), *raw, tc);
  ASSERT_TRUE(tls) << tls.error().text();
  EXPECT_EQ((*tls)->NegotiatedProtocol(), "h2");
  (void)(*tls)->Close();

  // Over HTTP/1.1 the door answers for the name; with no serving station
  // it has no road yet.
  http::TransportConfig tcfg;
  tcfg.tls_config.trust_pem = *root;
  tcfg.dial = [addr](const base::Context& ctx, std::string_view net, std::string_view) {
    return netio::Dial(ctx, net, addr);
  };
  http::Client hc(http::Transport::New(tcfg), base::seconds(10));
  // The link URL ends in a slash, so the path is appended without one.
  auto req = http::NewRequest("GET", httpsname::URL(name) + "api");
  ASSERT_TRUE(req);
  auto res = hc.Do(base::Context(), *req);
  ASSERT_TRUE(res) << res.error().text();
  auto body = http::ReadAll(*res->body, 1 << 16);
  res->body->Close();
  EXPECT_EQ(res->status_code, 503);
  ASSERT_TRUE(body);
  // This text is what the no_road hook returns, so the 503 comes from the door and explains itself
  // to the caller.
  EXPECT_NE(body->find("no serving station learned yet"), std::string::npos) << *body;

  lane->close();
  EXPECT_FALSE(lane->door());
  // The listener has to be gone too, not just the door object.
  EXPECT_FALSE(netio::Dial(base::Context(), "tcp4", addr));
}

}  // namespace
}  // namespace dovand
