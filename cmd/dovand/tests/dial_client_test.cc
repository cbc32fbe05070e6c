// `dovand dial` run as a process against a control socket: a started
// daemon for its refusals, and the daemon's control server with a loopback
// device behind its dialer for the stream's ends.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "control/server.h"
#include "netio/kernel.h"
#include "testing/child_process.h"

namespace {

namespace fs = std::filesystem;
using childtest::ChildProcess;
using namespace std::chrono_literals;

// Collects bytes until the peer ends the stream or a read fails. The deadline is one fixed point
// in time, so it bounds the whole loop and not the single read; what arrived before it is still
// returned.
std::string ReadToEnd(netio::Conn& c) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class DialClient : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that a write to a closed pipe or socket comes back as an error instead
  // of ending the test process.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // The server goes first, while its socket's directory still exists and the device behind its
    // dialer still listens. Tests that never called ServeControl have neither object.
    if (server_) {
      EXPECT_TRUE(server_->Close());
    }
    if (device_) (void)device_->Close();
    fs::remove_all(root_);
  }

  // The daemon's control server whose dialer reaches a TCP listener here.
  void ServeControl() {
    // Port 0 lets the kernel pick a free port; LocalAddr then tells which one it was.
    auto l = netio::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    device_ = *l;
    control::Config cfg;
    cfg.SocketPath = Socket();
    cfg.Dial = [addr = device_->LocalAddr().text](const base::Context& ctx, const std::string&,
                                                  int) { return netio::Dial(ctx, "tcp", addr); };
    auto s = control::ServeConfig(std::move(cfg));
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
  }

  // Starts the client against this fixture's socket and returns while it is still running; the
  // caller has to wait for its exit.
  std::unique_ptr<ChildProcess> Dial(const std::string& port) {
    auto c = ChildProcess::Start({DOVAND_PATH, "dial", "-socket", Socket(), "100.64.0.2", port});
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }

  std::string Socket() const { return (root_ / "c.sock").string(); }

  fs::path root_;
  std::shared_ptr<control::Server> server_;
  std::shared_ptr<netio::Listener> device_;
};

TEST_F(DialClient, WithoutADaemonItFailsAtOnceNamingTheSocket) {
  // The first round has no socket file at all; the second runs after a listener on that path has
  // been closed.
  for (bool stale : {false, true}) {
    if (stale) {
      // A socket file that nobody answers on.
      auto l = netio::Listen("unix", Socket());
      ASSERT_TRUE(l);
      (void)(*l)->Close();
    }
    const auto started = std::chrono::steady_clock::now();
    auto c = Dial("22");
    // The wait is longer than the 10s limit checked below, so a client that is merely slow fails
    // on the time and not on a missing exit.
    auto exit = c->Wait(12s);
    ASSERT_TRUE(exit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(exit->code, 1);
    // rfind with position 0 tests for a prefix. The system's own error text follows it and is not
    // compared.
    EXPECT_EQ(c->Stderr().rfind("dovand dial: reach the dovan daemon at " + Socket() + ": ", 0), 0u)
        << c->Stderr();
    EXPECT_EQ(c->Stdout(), "");
  }
}

TEST_F(DialClient, AStartedDaemonRefusesAnyPortButSSH) {
  std::vector<std::string> args;
  // With root the daemon gets a network namespace of its own. unshare without a fork option
  // replaces itself with the daemon, so the SIGTERM sent later reaches the daemon directly.
  if (::geteuid() == 0) args = {"unshare", "-n"};
  for (std::string a :
       {std::string(DOVAND_PATH), std::string("-data-dir"), root_.string(),
        std::string("-backend-port"), std::string("8080"), std::string("-front-door-port"),
        std::string("0"), std::string("-no-portmap"), std::string("-stun-server"),
        std::string("127.0.0.1:9")})
    args.push_back(std::move(a));
  auto daemon = ChildProcess::Start(
      args,
      {"CORAVEL_GITHUB_URL=http://127.0.0.1:9", "CORAVEL_ACCOUNT_WORKER_URL=http://127.0.0.1:9",
       "CORAVEL_ACCOUNTS_URL=http://127.0.0.1:9", "CORAVEL_KEYSTORE=file"});
  ASSERT_TRUE(daemon);
  // The client must not start before this line appears, or it could fail to connect instead of
  // being refused.
  ASSERT_TRUE((*daemon)->WaitForStderr("serving ", 20s)) << (*daemon)->Stderr();
  // This daemon serves the socket in its data directory, not the fixture's c.sock, so the Dial
  // helper cannot be used.
  auto sock = root_ / "coravel.sock";
  auto c =
      ChildProcess::Start({DOVAND_PATH, "dial", "-socket", sock.string(), "100.64.0.2", "2222"});
  ASSERT_TRUE(c);
  auto exit = (*c)->Wait(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
  // 2222 is a valid number, so the client passes it on and the refusal is the daemon's: the client
  // shows the HTTP status and the body it received.
  EXPECT_EQ((*c)->Stderr(),
            "dovand dial: daemon refused dial: 400 Bad Request: {\"error\":\"dial is scoped to the "
            "ssh lane: port 22, not 2222\"}\n");
  // Any port parses before a connection is tried.
  auto bad = ChildProcess::Start({DOVAND_PATH, "dial", "-socket", sock.string(), "b", "ssh"});
  ASSERT_TRUE(bad);
  ASSERT_TRUE((*bad)->Wait(10s));
  EXPECT_EQ((*bad)->Stderr(),
            "dovand dial: port \"ssh\": strconv.Atoi: parsing \"ssh\": invalid syntax\n");
  (*daemon)->Signal(SIGTERM);
  EXPECT_TRUE((*daemon)->Wait(10s));
}

TEST_F(DialClient, TheRemoteClosingEndsTheClientWhileItsInputIsOpen) {
  ServeControl();
  auto c = Dial("22");
  auto d = device_->Accept();
  ASSERT_TRUE(d);
  ASSERT_TRUE(c->WriteStdin("SSH-2.0-a\r\n"));
  // Exactly the length of the greeting: nine characters plus CR and LF. ReadFull waits for all
  // eleven even if they arrive in pieces.
  char got[11];
  (void)(*d)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(netio::ReadFull(**d, got, sizeof got));
  EXPECT_EQ(std::string(got, sizeof got), "SSH-2.0-a\r\n");
  EXPECT_TRUE((*d)->Write(std::string_view("SSH-2.0-b\r\n")));
  (void)(*d)->Close();
  // Standard input stays open: the stream's end alone ends the run.
  auto exit = c->Wait(5s);
  ASSERT_TRUE(exit) << c->Stderr();
  EXPECT_EQ(exit->code, 0) << c->Stderr();
  EXPECT_EQ(c->Stdout(), "SSH-2.0-b\r\n");
  EXPECT_EQ(c->Stderr(), "");
}

TEST_F(DialClient, TheEndOfInputReachesTheRemoteAndItsAnswerGoesOnFlowing) {
  ServeControl();
  auto c = Dial("22");
  auto d = device_->Accept();
  ASSERT_TRUE(d);
  ASSERT_TRUE(c->WriteStdin("request"));
  // Ends the client's input while its output stays open, so the two directions have to end
  // separately.
  c->CloseStdin();
  EXPECT_EQ(ReadToEnd(**d), "request");
  // The answer is written after the device saw the end of input, in parts.
  std::string answer;
  // 64 blocks of 1024 bytes make 65536 bytes, sent below as eight writes of 8192. The letter
  // changes from block to block, so a lost or swapped part shows up in the comparison.
  for (int i = 0; i < 64; ++i) answer += std::string(1024, static_cast<char>('a' + i % 26));
  for (size_t off = 0; off < answer.size(); off += 8192)
    ASSERT_TRUE((*d)->Write(std::string_view(answer).substr(off, 8192)));
  // Here running out of time is the expected result: the client has to stay although its input has
  // ended, because the remote may still send.
  EXPECT_FALSE(c->Wait(100ms)) << "the client left before the remote closed";
  (void)(*d)->Close();
  auto exit = c->Wait(5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0) << c->Stderr();
  // Compared after the exit, when the client can write nothing more.
  EXPECT_EQ(c->Stdout(), answer);
}

}  // namespace
