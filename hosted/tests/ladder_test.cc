// The keeper ladder against the fake hosted service and two broken book
// keepers (one that never answers, one that drops the connection after
// reading the request): rung choice, the fall-back to "public", the overlay
// rung's leash, writes whose outcome is unknown, and the watch following the
// rung.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "egress/http_client.h"
#include "hosted/client.h"
#include "netio/kernel.h"
#include "testing/fake_hosted.h"
#include "testing/http_test_server.h"

namespace hosted {
namespace {

using hostedtest::FakeHosted;

bool Eventually(const std::function<bool()>& cond, base::Duration limit = base::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A loopback URL where nothing listens.
std::string ClosedURL() {
  auto l = netio::Listen("tcp", "127.0.0.1:0");
  std::string addr = (*l)->LocalAddr().String();
  (void)(*l)->Close();
  return "http://" + addr;
}

class LadderTest : public ::testing::Test {
 protected:
  LadderTest() : net_(svc_.CreateNetwork()) {}

  std::shared_ptr<HostedClient> Client() {
    HostedSettings s;
    s.overlay_rung_budget = base::milliseconds(200);
    s.watch_rung_check = base::milliseconds(50);
    s.watch_retry_floor = base::milliseconds(20);
    // Dials plainly: the live dial paths would also try a refused loopback
    // port through every other interface, which only makes the test slow.
    egress::HTTPClientConfig hc;
    hc.dial = [](const base::Context& ctx, std::string_view network, std::string_view address) {
      return netio::Dial(ctx, network, address);
    };
    return NewHostedClient(svc_.URL(), net_.network_id, net_.authority_credential,
                           egress::NewHTTPClient(std::move(hc)), s);
  }
  // The same service under another name, so its rung is told apart.
  std::string Alias() const { return "http://localhost:" + svc_.Addr().substr(10); }
  LogFunc Log() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      logged_.emplace_back(line);
    };
  }
  std::vector<std::string> Logged() {
    std::lock_guard lk(mu_);
    return logged_;
  }

  base::Context ctx_;
  FakeHosted svc_;
  hostedtest::FoundedNetwork net_;
  std::mutex mu_;
  std::vector<std::string> logged_;
};

TEST_F(LadderTest, TheOwnRungCarriesRequestsAndAFailedOneFallsBackToPublic) {
  auto c = Client();
  EXPECT_EQ(c->KeeperLane(), "");
  c->WithKeeperRungs(Alias(), nullptr, Log());
  ASSERT_TRUE(c->PutFile(ctx_, "network.json", "a", "", "m"));
  ASSERT_TRUE(c->GetFile(ctx_, "network.json"));
  EXPECT_EQ(c->KeeperLane(), "own");
  EXPECT_EQ(Logged(), std::vector<std::string>{"book keeper: own " + Alias()}) << "logged once";

  // The own book keeper is down: a read and a write that never went out are
  // both carried by "public".
  c->WithKeeperRungs(ClosedURL(), nullptr, Log());
  auto got = c->GetFile(ctx_, "network.json");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(c->KeeperLane(), "public");
  auto put = c->PutFile(ctx_, "network.json", "b", got->sha, "m");
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(svc_.File(net_.network_id, "network.json"), "b");
  EXPECT_EQ(Logged().back(), "book keeper: public " + svc_.URL());
}

TEST_F(LadderTest, TheOverlayRungIsLeashedAndAWriteThatWentOutIsNeverRepeated) {
  svc_.PutFile(net_.network_id, "network.json", "a");
  std::atomic<int> overlay_dials{0};
  httptest::Server silent([](http::ResponseWriter&, http::Request& r) { r.ctx.Wait(); });
  httptest::Server dropper([](http::ResponseWriter& w, http::Request&) { w.Abort(); });
  std::string overlay_url;
  std::mutex mu;
  auto c = Client();
  c->WithKeeperRungs(
      "",
      [&] {
        std::lock_guard lk(mu);
        return overlay_url;
      },
      Log());
  c->WithOverlayDial(
      [&](const base::Context& ctx, std::string_view network, std::string_view address) {
        overlay_dials.fetch_add(1);
        return netio::Dial(ctx, network, address);
      });
  auto set = [&](std::string u) {
    std::lock_guard lk(mu);
    overlay_url = std::move(u);
  };

  set(Alias());
  ASSERT_TRUE(c->GetFile(ctx_, "network.json"));
  EXPECT_EQ(c->KeeperLane(), "overlay");
  EXPECT_GT(overlay_dials.load(), 0) << "the overlay rung dials through the overlay";

  // A book keeper that never answers costs a read the leash, then "public".
  set(silent.URL());
  auto start = std::chrono::steady_clock::now();
  auto got = c->GetFile(ctx_, "network.json");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(c->KeeperLane(), "public");

  // A write whose request went out and whose answer was lost may have been
  // done: it is reported, not sent again.
  set(dropper.URL());
  svc_.ClearRequests();
  auto put = c->PutFile(ctx_, "network.json", "b", got->sha, "m");
  ASSERT_FALSE(put);
  EXPECT_TRUE(base::Is(put.error(), ErrOutcomeUnknown)) << put.error().text();
  EXPECT_TRUE(put.error().text().starts_with("hosted: PUT /v1/networks/" + net_.network_id +
                                             "/files/network.json on the overlay rung: sent, "
                                             "and the answer never came"))
      << put.error().text();
  EXPECT_EQ(svc_.CountRequests("PUT", "network.json"), 0);

  // Without a ladder nothing of it applies.
  auto plain = Client();
  ASSERT_TRUE(plain->GetFile(ctx_, "network.json"));
  EXPECT_EQ(plain->KeeperLane(), "");
}

TEST_F(LadderTest, TheWatchFollowsTheRungAndTriesThePreferredOneAgain) {
  std::mutex mu;
  std::string overlay_url = Alias();
  auto c = Client();
  c->WithKeeperRungs(
      "",
      [&] {
        std::lock_guard lk(mu);
        return overlay_url;
      },
      Log());
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread watch([&, ctx = ctx] { c->WatchChanges(ctx, std::make_shared<base::Notifier>()); });
  ASSERT_TRUE(Eventually([&] { return c->WatchHealthy() && c->KeeperLane() == "overlay"; }));
  EXPECT_EQ(svc_.WatchesOpened(), 1);

  // The overlay rung goes away: the next rung check reconnects on "public".
  {
    std::lock_guard lk(mu);
    overlay_url.clear();
  }
  ASSERT_TRUE(Eventually([&] { return c->KeeperLane() == "public" && svc_.WatchesOpen() == 1; }));
  EXPECT_EQ(svc_.WatchesOpened(), 2);
  EXPECT_EQ(svc_.Requests().back().header.Get("Origin"), svc_.URL());

  // A preferred rung that is down: the watch lands on "public" and tries
  // the preferred one again at every rung check.
  {
    std::lock_guard lk(mu);
    overlay_url = ClosedURL();
  }
  ASSERT_TRUE(Eventually([&] { return svc_.WatchesOpened() >= 5; }));
  EXPECT_EQ(c->KeeperLane(), "public");
  cancel();
  watch.join();
  EXPECT_FALSE(c->WatchHealthy());
}

}  // namespace
}  // namespace hosted
