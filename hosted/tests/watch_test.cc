// The change watch and the relay websocket against the fake hosted
// service: notifications, relay-connect answers off the reader, pings,
// reconnects after a cut or a silent service, the handshake limit, and relay
// streams paired by device id.
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "hosted/client.h"
#include "netio/kernel.h"
#include "testing/fake_hosted.h"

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

HostedSettings Quick() {
  HostedSettings s;
  s.watch_retry_floor = base::milliseconds(20);
  s.socket_handshake_timeout = base::milliseconds(300);
  return s;
}

// A watch running on its own thread until the fixture goes.
class Watching {
 public:
  explicit Watching(std::shared_ptr<HostedClient> c) : client(std::move(c)) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { client->WatchChanges(ctx, changed); });
  }
  ~Watching() {
    cancel_();
    thread_.join();
  }
  std::shared_ptr<HostedClient> client;
  std::shared_ptr<base::Notifier> changed = std::make_shared<base::Notifier>();

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

class WatchTest : public ::testing::Test {
 protected:
  WatchTest() : net_(svc_.CreateNetwork()) {}
  std::shared_ptr<HostedClient> Client(HostedSettings s = Quick()) {
    return NewHostedClient(svc_.URL(), net_.network_id, svc_.AddCredential(net_.network_id),
                           std::nullopt, s);
  }

  base::Context ctx_;
  FakeHosted svc_;
  hostedtest::FoundedNetwork net_;
};

TEST_F(WatchTest, ChangesWakeTheDaemonOnceAndRelayConnectsRunOffTheReader) {
  auto c = Client();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> openers;
  bool release = false;
  c->SetRelayConnectHandler([&](const std::string& from) {
    std::unique_lock lk(mu);
    openers.push_back(from);
    cv.notify_all();
    // Answering a relay session may take seconds: the watch reads on.
    cv.wait(lk, [&] { return release; });
  });
  Watching w(c);
  ASSERT_TRUE(Eventually([&] { return c->WatchHealthy() && svc_.WatchesOpen() == 1; }));
  EXPECT_EQ(svc_.Requests().back().header.Get("User-Agent"), "coravel");

  // Before this device's id is known, and to another device: ignored.
  svc_.SendOnWatches(net_.network_id, R"({"type":"relay-connect","to":"dev-b","from":"dev-x"})");
  svc_.AnnounceChanged(net_.network_id);
  ASSERT_TRUE(w.changed->WaitFor(ctx_, base::seconds(5)));  // read past the first
  c->SetSelfDeviceID("dev-b");
  svc_.SendOnWatches(net_.network_id, R"({"type":"relay-connect","to":"dev-c","from":"dev-y"})");
  svc_.SendOnWatches(net_.network_id, "not json");
  svc_.SendOnWatches(net_.network_id, R"({"type":"unknown"})");
  svc_.AnnounceChanged(net_.network_id);
  svc_.AnnounceChanged(net_.network_id);
  svc_.SendOnWatches(net_.network_id, R"({"type":"relay-connect","to":"dev-b","from":"dev-a"})");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !openers.empty(); }));
    EXPECT_EQ(openers, std::vector<std::string>{"dev-a"});
  }
  // Two changes before the daemon looked: one wake.
  EXPECT_TRUE(w.changed->TryTake());
  EXPECT_FALSE(w.changed->TryTake());
  // The handler still runs, yet a change gets through.
  svc_.PutFile(net_.network_id, "network.json", "x");
  EXPECT_TRUE(w.changed->WaitFor(ctx_, base::seconds(5)));
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
}

TEST_F(WatchTest, PingsFlowAndACutOrASilentServiceIsFollowedByANewConnection) {
  HostedSettings s = Quick();
  s.watch_ping = base::milliseconds(50);
  auto c = Client(s);
  Watching w(c);
  ASSERT_TRUE(Eventually([&] { return svc_.PingsSeen() >= 3; }));
  EXPECT_EQ(svc_.WatchesOpened(), 1) << "answered pings keep the connection";

  svc_.CutWatches();
  ASSERT_TRUE(Eventually([&] { return svc_.WatchesOpened() == 2 && svc_.WatchesOpen() == 1; }));
  // The service counts the watch as soon as it answers the upgrade; the
  // client calls itself healthy once it has read that answer.
  EXPECT_TRUE(Eventually([&] { return c->WatchHealthy(); }));

  // No answer to anything: the read deadline (twice the ping and 1 s) ends
  // the connection.
  svc_.SetPongs(false);
  ASSERT_TRUE(Eventually([&] { return svc_.WatchesOpened() >= 3; }));
  EXPECT_EQ(c->Requests(), static_cast<uint64_t>(svc_.WatchesOpened()));
}

TEST_F(WatchTest, DialsGiveUpOnAServiceThatNeverAnswersTheHandshake) {
  auto mute = netio::Listen("tcp", "127.0.0.1:0");  // never accepts
  ASSERT_TRUE(mute);
  auto c =
      NewHostedClient("http://" + (*mute)->LocalAddr().String(), "n", "c", std::nullopt, Quick());
  auto start = std::chrono::steady_clock::now();
  auto relay = c->DialRelay(ctx_, "dev-a", "dev-b");
  ASSERT_FALSE(relay);
  EXPECT_TRUE(relay.error().text().starts_with("hosted: relay: ")) << relay.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  Watching w(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(c->WatchHealthy());
}

TEST_F(WatchTest, RelayStreamsPairByDeviceIDAndTheOpenerIsAnnounced) {
  auto a = Client();
  auto b = Client();
  std::mutex mu;
  std::vector<std::string> opened;
  b->SetSelfDeviceID("dev-b");
  b->SetRelayConnectHandler([&](const std::string& from) {
    std::lock_guard lk(mu);
    opened.push_back(from);
  });
  Watching wb(b);
  ASSERT_TRUE(Eventually([&] { return svc_.WatchesOpen() == 1; }));

  auto ab = a->DialRelay(ctx_, "dev-a", "dev-b");
  ASSERT_TRUE(ab) << ab.error().text();
  EXPECT_EQ(svc_.Requests().back().target,
            "/v1/networks/" + net_.network_id + "/relay?peer=dev-b&self=dev-a");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return opened == std::vector<std::string>{"dev-a"};
  }));
  auto ba = b->DialRelay(ctx_, "dev-b", "dev-a");
  ASSERT_TRUE(ba) << ba.error().text();
  ASSERT_TRUE(Eventually([&] { return svc_.Relay(net_.network_id).Connected("dev-b", "dev-a"); }));

  std::vector<uint8_t> big(kRelayMaxMessage + 100, 7), frame = {1, 2, 3};
  ASSERT_TRUE((*ab)->Write(big));
  ASSERT_TRUE((*ab)->Write(frame));
  std::vector<uint8_t> buf(kRelayMaxMessage);
  ASSERT_TRUE(Eventually(
      [&] { return svc_.Relay(net_.network_id).CarriedFrom("dev-a", "dev-b").messages == 2; }));
  auto first = (*ba)->Read(buf);
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), bindstack::errRelayMessageTooLarge)) << first.error().text();
  auto second = (*ba)->Read(buf);
  ASSERT_TRUE(second) << second.error().text() << ": the session goes on";
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *second), frame);

  ASSERT_TRUE((*ba)->Write(frame));
  auto back = (*ab)->Read(buf);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, 3u);
  EXPECT_TRUE((*ab)->Close());
  EXPECT_TRUE(Eventually([&] { return !svc_.Relay(net_.network_id).Connected("dev-a", "dev-b"); }));
  EXPECT_TRUE((*ba)->Close());
}

}  // namespace
}  // namespace hosted
