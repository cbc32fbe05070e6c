// wendle-probe-daemon end to end: the real helper as root on its socket in a
// temporary root, PAM under pam_wrapper, clients signed by the team's key,
// by another key, or not at all.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe/helper/store.h"
#include "probe/helper/tests/signed_clients.h"
#include "probe/helper/tests/temp_root.h"
#include "probe/shared/json.h"

namespace probe::helper {
namespace {

// Starts the daemon program on a temporary root, sends it requests through separate client
// programs, and checks both the replies and the record the daemon leaves on disk. SetUp prepares
// the clients, the sudoers line and the PAM files before it forks, then waits for the socket. ask
// runs one client, and replies makes JSON of its output line by line, keeping a "no reply" line as
// a string. record reads the same root from the test's process, and TearDown ends the daemon and
// demands a clean exit.
std::vector<Json> replies(const std::string& out) {
  std::vector<Json> r;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    r.push_back(line.starts_with("no reply") ? Json(line) : Json::parse(line));
  }
  return r;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, but TearDown still runs; pid_ is then still -1, and its check
    // there keeps the kill from being sent.
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    clients_ = std::make_unique<SignedClients>(tmp_.path());
    root_ = tmp_.path() / "root";
    socket_ = tmp_.path() / "run" / "helper.sock";
    // The old tool's line, which the helper retires before serving.
    writeFile(underRoot(root_, Probe::kLegacySudoers),
              "alice ALL=(root) NOPASSWD: /Library/ZELT/zelt-mollet\n");
    // A PAM stack of the test's own for the helper's broker.
    const auto passdb = tmp_.path() / "passdb";
    // The fields are user, password and service. The service must match the name of the stack's
    // file written below.
    writeFile(passdb, "root:matrix-secret:wendle-probe\n");
    const std::string module = std::string(PAM_WRAPPER_MODULES) + "/pam_matrix.so";
    writeFile(tmp_.path() / "pam" / "wendle-probe",
              "auth required " + module + " passdb=" + passdb.string() + "\naccount required " +
                  module + " passdb=" + passdb.string() + "\n");
    // The environment is changed after the fork, in the child alone, so the preloaded wrapper
    // reaches the daemon but neither this process nor the clients.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("PAM_WRAPPER", "1", 1);
      ::setenv("PAM_WRAPPER_SERVICE_DIR", (tmp_.path() / "pam").c_str(), 1);
      ::setenv("PAM_WRAPPER_DISABLE_DEEPBIND", "1", 1);
      ::setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
      ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
      ::setenv("LD_PRELOAD", PAM_WRAPPER_LIBRARY, 1);
      // Named strings, because execl takes bare pointers that must stay valid until the call.
      const std::string root = "--root=" + root_.string(), sock = "--socket=" + socket_.string(),
                        key = "--team-key=" + clients_->teamKey.string();
      ::execl(PROBE_DAEMON, PROBE_DAEMON, root.c_str(), sock.c_str(), key.c_str(),
              "--admin-group=root", nullptr);
      ::_exit(127);
    }
    // Waits up to 1000 times 5 ms, about five seconds, for the socket to appear. If it does not,
    // the assertion fails and TearDown still ends the child.
    for (int i = 0; i < 1000 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(std::filesystem::exists(socket_));
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      // SIGTERM has to lead to an ordinary exit with status 0; a daemon that simply died of the
      // signal fails here.
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
  }
  std::vector<Json> ask(const std::filesystem::path& client, const std::string& requests) {
    // The parts are joined into one command line, so requests with double quotes in them are
    // passed in single quotes by the tests.
    return replies(output(client.string() + " " + socket_.string() + " " + requests));
  }
  std::vector<Json> record() {
    // A second Store on the daemon's root, whose callback drops what it is given. The limit of 500
    // is far above the handful of lines a test makes.
    return Store(root_, [](std::string_view) {}).lastRecords(500);
  }

  TempRoot tmp_;
  std::unique_ptr<SignedClients> clients_;
  std::filesystem::path root_, socket_;
  pid_t pid_ = -1;
};

TEST_F(DaemonTest, TheSignedAppIsServedWithinTheGrantsAndEveryStepIsRecorded) {
  // Retired at start, before the first answer.
  auto lines = record();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["action"], "retire-sudo");
  EXPECT_EQ(lines[0]["ok"], true);

  auto r = ask(clients_->signedClient, "status 'perform={\"action\":\"panics\",\"by\":\"fleet\"}'");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["ok"], true);
  EXPECT_EQ(r[0]["root"], true);
  EXPECT_EQ(r[1]["ok"], false);
  EXPECT_EQ(r[1]["refused"],
            "the person has not given the “see” grant on this Mac — only they give it, in Wendle "
            "Probe");

  // The person gives "see" with the password: the broker's form is the proof.
  r = ask(clients_->signedClient,
          "'authorize={\"user\":\"root\",\"password\":\"matrix-secret\"}' "
          "'setGrants={\"see\":true,\"by\":\"fleet\"}' "
          "'perform={\"action\":\"panics\",\"by\":\"fleet\"}'");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["ok"], true);
  // The request named only "see", so "act" stays false.
  EXPECT_EQ(r[1]["grants"], (Json{{"see", true}, {"act", false}}));
  EXPECT_EQ(r[2], Json::parse(R"({"action":"panics","ok":true,"said":"no kernel panic reports",
                                  "reports":[]})"));
  // The form served one request: a second grant change with it is refused.
  r = ask(clients_->signedClient,
          "'authorize={\"user\":\"root\",\"password\":\"wrong\"}' 'setGrants={\"act\":true}'");
  // The wrong password makes no form, so the setGrants that follows on the same client has no
  // proof to show and is refused too.
  EXPECT_EQ(r[0]["refused"], "the name or password is not an administrator's");
  EXPECT_EQ(r[1]["refused"],
            "giving a grant needs the person's admin password in macOS's own dialog");

  lines = record();
  // One retirement, the refused panics, the grant, the panics that worked and the refused second
  // grant make five. The status and authorize requests add no line, not even the one with the
  // wrong password.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1]["action"], "panics");
  EXPECT_EQ(lines[1]["ok"], false);
  EXPECT_EQ(lines[1]["caller"]["program"], clients_->signedClient.string());
  EXPECT_EQ(lines[2]["action"], "grant");
  // The request said "fleet", but the record names the person, whose password was the proof.
  EXPECT_EQ(lines[2]["by"], "the person (admin password)");
  EXPECT_EQ(lines[3]["action"], "panics");
  EXPECT_EQ(lines[3]["ok"], true);
  EXPECT_EQ(lines[3]["grant"], "see");
  EXPECT_EQ(lines[4]["ok"], false);
}

TEST_F(DaemonTest, ClientsNotSignedByTheTeamGetNoReply) {
  for (const auto* client : {&clients_->foreignClient, &clients_->unsignedClient}) {
    auto r = ask(*client, "status 'perform={\"action\":\"panics\"}'");
    ASSERT_EQ(r.size(), 2u);
    for (const auto& reply : r) {
      // The client still prints one line for each of the two requests, and neither line is JSON.
      EXPECT_TRUE(reply.is_string() && reply.get<std::string>().starts_with("no reply")) << reply;
    }
  }
  EXPECT_EQ(record().size(), 1u);  // the retirement alone
  // And the helper still serves its app.
  EXPECT_EQ(ask(clients_->signedClient, "status")[0]["ok"], true);
}

}  // namespace
}  // namespace probe::helper
