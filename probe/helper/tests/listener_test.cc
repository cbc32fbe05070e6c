// The listener in this process on a real socket, visited by real client
// processes; the idle exit on a manual clock.
#include "probe/helper/listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "netio/kernel.h"
#include "probe/helper/tests/signed_clients.h"
#include "probe/helper/tests/temp_root.h"

namespace probe::helper {
namespace {

// Runs a Listener on a unix socket inside the test process and visits it with separate client
// programs, so that each peer has a program of its own to be checked. SetUp reads the team key,
// builds the listener, opens the socket and starts accept_, which stays in serve. TearDown closes
// the socket, joins that thread and then closes the listener, in this order. Connections run in
// real time, while the idle checks move only when a test advances clock_. store_ is shared with
// the service, so a test can see whether a request was recorded.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: other processes' programs are read";
    clients_ = std::make_unique<SignedClients>(tmp_.path());
    auto key = signing::readTeamKey(clients_->teamKey);
    ASSERT_TRUE(key) << key.error().text();
    listener_ = std::make_shared<Listener>(settings_, nullptr,
                                           signing::Requirement{std::string(Probe::kAppID), *key},
                                           ListenerSettings{}, clock_);
    auto made = netio::Listen("unix", socket_.string());
    ASSERT_TRUE(made) << made.error().text();
    // Set before the thread starts, because the thread reads this member.
    socket = *made;
    accept_ = std::thread([this] { listener_->serve(socket); });
  }
  void TearDown() override {
    // The close comes before the join, since it is what lets serve return. After a skip or a
    // failed assertion in SetUp the socket is null and the thread was never started, hence the
    // checks.
    if (socket) (void)socket->Close();
    if (accept_.joinable()) accept_.join();
    if (listener_) listener_->close();
  }

  std::string ask(const std::filesystem::path& client, const std::string& requests) {
    return output(client.string() + " " + socket_.string() + " " + requests);
  }

  TempRoot tmp_;
  base::ManualClock clock_;
  // Declared before settings_, which keeps its address; members are built in the order of their
  // declaration.
  Store store_{tmp_.path() / "root", [](std::string_view) {}};
  ServiceSettings settings_{&store_, ActionSettings{tmp_.path() / "root", Tools{}, ::getpid()},
                            [] { return true; }, [](std::string_view) { return false; },
                            [] { return std::string("T"); }};
  std::filesystem::path socket_ = tmp_.path() / "helper.sock";
  std::unique_ptr<SignedClients> clients_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<netio::Listener> socket;
  std::thread accept_;
};

TEST_F(ListenerTest, OnlyTheSignedAppGetsAnswers) {
  std::string reply = ask(clients_->signedClient, "status record=3");
  EXPECT_NE(reply.find("\"version\":\"1.3.1\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"path\":\"/Library/Logs/Wendle Probe/record.jsonl\""), std::string::npos)
      << reply;
  for (const auto* client : {&clients_->foreignClient, &clients_->unsignedClient}) {
    std::string r = ask(*client, "status perform={\"action\":\"panics\"}");
    EXPECT_EQ(r.find("\"ok\""), std::string::npos) << *client << ": " << r;
    EXPECT_NE(r.find("no reply"), std::string::npos) << r;
  }
  // The clients have ended by now, and their connections no longer count.
  EXPECT_EQ(listener_->live(), 0);
  EXPECT_TRUE(store_.lastRecords(10).empty());  // the refused peers reached no service
}

TEST_F(ListenerTest, AnOpenConnectionIsLiveAndKeepsTheHelper) {
  bool exited = false;
  listener_->idleExitAfter(kIdleLimit, [&] { exited = true; });
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ::fcntl(in[1], F_SETFD, FD_CLOEXEC);  // the client must see the end once we close it
  std::string cmd = clients_->signedClient.string() + " " + socket_.string() + " --hold";
  FILE* held = nullptr;
  {
    // The client holds its connection until its standard input ends.
    std::string full = "exec 0<&" + std::to_string(in[0]) + "; " + cmd;
    // popen gives the test the client's output, while the shell's exec makes the pipe the client's
    // standard input. in[0] has no close-on-exec flag, so the shell inherits it under the same
    // number.
    held = ::popen(full.c_str(), "r");
  }
  ASSERT_NE(held, nullptr);
  char line[4096];
  // Blocks until the first reply has come, so the connection is surely open when live is read
  // next.
  ASSERT_NE(std::fgets(line, sizeof line, held), nullptr);
  EXPECT_NE(std::string(line).find("\"ok\":true"), std::string::npos) << line;
  EXPECT_EQ(listener_->live(), 1);
  // A foreign client meanwhile changes nothing.
  ask(clients_->foreignClient, "status");
  EXPECT_EQ(listener_->live(), 1);
  // Ten minutes is well past the limit of 120 s, so only the held connection can be what prevents
  // the exit.
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_FALSE(exited);
  ::close(in[1]);
  ::pclose(held);
  ::close(in[0]);
  // The listener notices the close in its own time, not on the manual clock, so the test polls for
  // up to about a second. Advancing the clock before live is 0 would upset the count of looks
  // below.
  for (int i = 0; i < 500 && listener_->live() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(listener_->live(), 0);
  // The exit comes at the first look more than 120 s after the close.
  for (int i = 0; i < 8; ++i) clock_.Advance(kIdleCheckPeriod);
  EXPECT_FALSE(exited);
  // The ninth look comes at 135 s, the first that is more than 120.
  clock_.Advance(kIdleCheckPeriod);
  EXPECT_TRUE(exited);
}

TEST(IdleExitTest, NobodyConnectingEndsTheHelperOnTheFirstLookPastTheLimit) {
  base::ManualClock clock;
  TempRoot tmp;
  Store store(tmp.path(), [](std::string_view) {});
  ServiceSettings settings{&store,
                           {},
                           [] { return true; },
                           [](std::string_view) { return false; },
                           [] { return std::string("T"); }};
  // No socket is opened and serve is not called, so nobody ever connects and the idle time counts
  // from the start.
  auto listener = std::make_shared<Listener>(settings, nullptr, signing::Requirement{},
                                             ListenerSettings{}, clock);
  int exits = 0;
  listener->idleExitAfter(kIdleLimit, [&] { ++exits; });
  clock.Advance(std::chrono::seconds(120));  // eight looks: 120 s is not more than the limit
  EXPECT_EQ(exits, 0);
  clock.Advance(std::chrono::seconds(15));
  EXPECT_EQ(exits, 1);
  // Time for four more looks; a check that went on after the exit would raise the count.
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(exits, 1);  // it looks no more once it has ended the process
}

}  // namespace
}  // namespace probe::helper
