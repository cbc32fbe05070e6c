// dovand run as a process: the command line's answers and exit codes, and
// the stop conditions of a started daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "testing/child_process.h"
#include "testing/shell.h"

namespace {

namespace fs = std::filesystem;
using childtest::ChildProcess;
using namespace std::chrono_literals;

// Gives each test a temporary root of its own. RunToEnd is for command lines that answer and
// leave; StartDaemon is for a daemon that the test then has to stop itself.
class DovandProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the control socket's path must fit a socket address.
    char tmpl[] = "/tmp/dp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the program to its end with args; a daemon never gets that far.
  std::unique_ptr<ChildProcess> RunToEnd(std::vector<std::string> args) {
    args.insert(args.begin(), DOVAND_PATH);
    auto c = ChildProcess::Start(args, Env());
    EXPECT_TRUE(c) << c.error().text();
    // Waits for the exit here, so that a test can call Wait(0s) afterwards just to read the exit
    // code again.
    auto exit = (*c)->Wait(20s);
    EXPECT_TRUE(exit.has_value());
    return std::move(*c);
  }

  // Starts a daemon on a fresh data directory and waits for its start line.
  // Every outside address points at a closed loopback port, and with root
  // the daemon gets a network namespace of its own.
  std::unique_ptr<ChildProcess> StartDaemon(const char* program, std::vector<std::string> extra,
                                            std::vector<std::string> env = {},
                                            bool own_netns = true) {
    std::vector<std::string> args;
    // unshare runs the program in its own place without forking, so signals sent to the child
    // reach the daemon. A test that must reach the daemon over the host's loopback passes false
    // for own_netns.
    if (own_netns && ::geteuid() == 0) args = {"unshare", "-n"};
    args.push_back(program);
    for (std::string a :
         {std::string("-data-dir"), DataDir(), std::string("-backend-port"), std::string("8080"),
          std::string("-front-door-port"), std::string("0"), std::string("-no-portmap"),
          std::string("-stun-server"), std::string("127.0.0.1:9")})
      args.push_back(std::move(a));
    // The extra flags follow the fixed ones, so that a test can override a fixed value such as the
    // front door port of 0.
    for (auto& e : extra) args.push_back(std::move(e));
    auto all = Env();
    for (auto& e : env) all.push_back(std::move(e));
    auto c = ChildProcess::Start(args, all);
    EXPECT_TRUE(c) << c.error().text();
    // Once this line is out the daemon is up, so a test may signal it or use its socket without a
    // race against the start.
    EXPECT_TRUE((*c)->WaitForStderr("serving ", 20s)) << (*c)->Stderr();
    return std::move(*c);
  }

  // Two levels below the root, neither of which exists at first: the daemon has to create them.
  // Removing "fresh" gives the next start in the same test an untouched directory.
  std::string DataDir() const { return (root_ / "fresh" / "data").string(); }

  static std::vector<std::string> Env() {
    return {"CORAVEL_GITHUB_URL=http://127.0.0.1:9",
            "CORAVEL_ACCOUNT_WORKER_URL=http://127.0.0.1:9",
            "CORAVEL_ACCOUNTS_URL=http://127.0.0.1:9", "CORAVEL_KEYSTORE=file"};
  }

  fs::path root_;
};

TEST_F(DovandProcess, VersionPrintsTheBuildLabel) {
  // Accepts forty hex digits, another label made of letters, digits and . _ + -, or the literal
  // "(unstamped)", and requires that nothing else is on the stream.
  const std::regex line(R"(dovand ([0-9a-f]{40}|[A-Za-z0-9._+-]+|\(unstamped\))\n)");
  auto c = RunToEnd({"-version"});
  EXPECT_EQ(c->Wait(0s)->code, 0);
  EXPECT_TRUE(std::regex_match(c->Stdout(), line)) << c->Stdout();
  EXPECT_EQ(c->Stderr(), "");

  // After another flag the line goes to standard error; no data directory
  // is needed and none is made.
  c = RunToEnd({"-data-dir", (root_ / "v").string(), "-version"});
  EXPECT_EQ(c->Wait(0s)->code, 0);
  EXPECT_EQ(c->Stdout(), "");
  EXPECT_TRUE(std::regex_match(c->Stderr(), line)) << c->Stderr();
  EXPECT_FALSE(fs::exists(root_ / "v"));
}

TEST_F(DovandProcess, RefusalsExitOneWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    // The end that standard error must have; the test does not compare text before it. The process
    // puts "dovand: " before the error, so a message that itself begins with that word shows it
    // twice.
    std::string last_line;
  } cases[] = {
      {{"-version", "stray"}, "dovand: \"stray\" is not an argument this command takes\n"},
      {{"-backend-port", "8080"},
       "dovand: -data-dir is required: there is no directory this process may claim for itself\n"},
      {{"-data-dir", "/tmp/x", "-ingress-port", "0"},
       "dovand: invalid value \"0\" for flag -ingress-port: \"0\" is not a TCP port\n"},
      {{"-data-dir", "/tmp/x", "-ingress-port", "70000"},
       "dovand: invalid value \"70000\" for flag -ingress-port: \"70000\" is not a TCP port\n"},
      {{"-data-dir", "/tmp/x", "-ingress-port", "ssh"},
       "dovand: invalid value \"ssh\" for flag -ingress-port: \"ssh\" is not a TCP port\n"},
      // Two ingress ports, kept in their order (shown by the client-only
      // refusal, which prints the list).
      {{"-data-dir", "/tmp/x", "-client-only", "-ingress-port", "22", "-ingress-port", "8080"},
       "dovand: dovand: a client-only device exposes nothing, so ingress ports [22 8080] are a "
       "contradiction\n"},
      {{"-data-dir", "/tmp/x", "-deny-peer", "  "},
       "dovand: invalid value \"  \" for flag -deny-peer: -deny-peer needs a device id\n"},
      {{"-data-dir", "/tmp/x", "-poll-interval", "soon"},
       "dovand: invalid value \"soon\" for flag -poll-interval: parse error\n"},
      {{"-data-dir", "/tmp/x", "-backend-port", "8080", "-listen-port", "70000"},
       "dovand: dovand: 70000 is not a UDP port the home port can bind\n"},
      {{"dial", "dev-aaaaaaaaaaaa"}, "dovand dial: usage: dovand dial -socket PATH HOST PORT\n"},
  };
  for (const auto& c : cases) {
    auto p = RunToEnd(c.args);
    EXPECT_EQ(p->Wait(0s)->code, 1) << c.last_line;
    const std::string& err = p->Stderr();
    // Checked first because the subtraction below is unsigned and would wrap if the output were
    // shorter than the expected line.
    ASSERT_GE(err.size(), c.last_line.size()) << err;
    EXPECT_EQ(err.substr(err.size() - c.last_line.size()), c.last_line) << err;
    EXPECT_EQ(p->Stdout(), "");
  }
}

TEST_F(DovandProcess, HelpPrintsTheUsageAndExitsZero) {
  for (const char* h : {"-h", "-help", "--help"}) {
    auto p = RunToEnd({h});
    EXPECT_EQ(p->Wait(0s)->code, 0);
    // Help goes to standard error even though it exits with zero; -version as the first argument
    // prints to standard output instead.
    EXPECT_TRUE(p->Stderr().starts_with("Usage of dovand:\n")) << p->Stderr();
  }
}

TEST_F(DovandProcess, AStartedDaemonStopsCleanlyOnEachStopCondition) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Each round needs a new data directory, since the mode checked below is the one the daemon
    // gives a directory it creates.
    fs::remove_all(root_ / "fresh");
    auto d = StartDaemon(DOVAND_PATH, {});
    struct stat st {};
    ASSERT_EQ(::stat(DataDir().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky. The directory must be open to its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    d->Signal(sig);
    auto exit = d->Wait(5s);  // the default budget
    ASSERT_TRUE(exit) << d->Stderr();
    // Not signaled means the daemon caught the signal and returned from main; the default action
    // would have ended it with the signal as its status.
    EXPECT_FALSE(exit->signaled);
    EXPECT_EQ(exit->code, 0);
    EXPECT_NE(d->Stderr().find("stopping\n"), std::string::npos) << d->Stderr();
    EXPECT_EQ(d->Stderr().find("stdin closed"), std::string::npos);
  }
}

TEST_F(DovandProcess, TheEndOfStandardInputStopsItWhenAskedTo) {
  // Without this flag the end of standard input is no stop condition, which is why the other tests
  // need not care about it.
  auto d = StartDaemon(DOVAND_PATH, {"-exit-on-stdin-eof"});
  d->CloseStdin();
  auto exit = d->Wait(5s);
  ASSERT_TRUE(exit) << d->Stderr();
  EXPECT_EQ(exit->code, 0);
  const std::string line =
      "stdin closed (<nil>): whatever started this daemon is gone or asked it to stop\n";
  size_t at = d->Stderr().find(line);
  ASSERT_NE(at, std::string::npos) << d->Stderr();
  // The search resumes one character past the first match, so it finds a second copy if the end
  // was logged twice.
  EXPECT_EQ(d->Stderr().find(line, at + 1), std::string::npos);

  // A SIGTERM that comes first stops it without the line.
  fs::remove_all(root_ / "fresh");
  d = StartDaemon(DOVAND_PATH, {"-exit-on-stdin-eof"});
  d->Signal(SIGTERM);
  // Waiting for this line fixes the order: the signal has already begun the stop when the input
  // closes. Without the wait either of the two could come first.
  ASSERT_TRUE(d->WaitForStderr("stopping\n", 5s));
  d->CloseStdin();
  exit = d->Wait(5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(d->Stderr().find("stdin closed"), std::string::npos) << d->Stderr();
}

// A loopback port nothing listens on (closed again at once).
int FreePort() {
  // The address is zeroed, so bind sees port 0 and the kernel picks a free one. getsockname then
  // reads it back in network byte order, hence the ntohs.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(DovandProcess, TheLocalFrontDoorListsThisStationAndRefusesOtherSites) {
  // Loopback only: the daemon is unenrolled and reaches nothing outside.
  const int port = FreePort();
  // The port given here comes after the helper's "-front-door-port 0" and wins. The last argument
  // keeps the daemon in the test's own network namespace, because curl runs there and could not
  // reach the loopback of another one.
  auto d = StartDaemon(DOVAND_PATH,
                       {"-front-door-port", std::to_string(port), "-device-name", "Studio Mac"}, {},
                       false);
  ASSERT_TRUE(d->WaitForStderr(fmt::format("front door: http://localhost:{}/\n", port), 5s))
      << d->Stderr();
  std::string page;
  ASSERT_TRUE(
      shelltest::Run(fmt::format("curl -sS --max-time 10 http://127.0.0.1:{}/", port), &page))
      << page;
  // The device name "Studio Mac" appears on the page in its host name form, lower case with a
  // hyphen for the space.
  EXPECT_NE(page.find("studio-mac"), std::string::npos) << page;
  std::string refused;
  // The body is thrown away and curl prints just the status code; the doubled braces are fmt's
  // escape for single ones. The two Sec-Fetch headers are what a browser sends when a page of
  // another site makes the request.
  shelltest::Run(fmt::format("curl -sS --max-time 10 -o /dev/null -w '%{{http_code}}' -X POST "
                             "-H 'Sec-Fetch-Site: cross-site' -H 'Sec-Fetch-Mode: cors' "
                             "http://127.0.0.1:{}/x",
                             port),
                 &refused);
  EXPECT_EQ(refused, "403");
  d->Signal(SIGTERM);
  auto exit = d->Wait(5s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
}

// Sends one request over the Unix socket and returns the output. The host in the URL does not
// choose where curl connects, so the tests write a plain "d". The arguments pass through a shell,
// so a URL holding "&" must be quoted by the caller.
std::string Curl(const std::string& socket, const std::string& args) {
  std::string out;
  shelltest::Run(fmt::format("curl -sS --max-time 10 --unix-socket {} {}", socket, args), &out);
  return out;
}

// Returns the permission bits, or 0 if the path cannot be examined, so a missing file fails a
// comparison with 0600. lstat looks at the path itself and does not follow a symbolic link.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(DovandProcess, OneDataDirectoryServesOneDaemonAndAKilledOnesSocketIsServedAgain) {
  auto a = StartDaemon(DOVAND_PATH, {});
  const std::string sock = DataDir() + "/coravel.sock";
  EXPECT_EQ(ModeOf(sock), 0600u);
  EXPECT_EQ(ModeOf(sock + ".lock"), 0600u);

  // A second daemon on the same directory stops before it touches anything:
  // an old layout it finds stays where it is, for the daemon that holds
  // the directory.
  {
    // Plants a file of the old layout while the first daemon is running. If the second daemon went
    // past the lock, it could move this file or create "networks", and the checks below would
    // notice.
    std::FILE* f = std::fopen((DataDir() + "/device-id").c_str(), "w");
    std::fputs("dev-0123456789ab\n", f);
    std::fclose(f);
  }
  // Started without a separate network namespace; that makes no difference, since the two daemons
  // meet at a lock file and not at a port.
  auto b = RunToEnd(
      {"-data-dir", DataDir(), "-backend-port", "8080", "-front-door-port", "0", "-no-portmap"});
  EXPECT_EQ(b->Wait(0s)->code, 1);
  EXPECT_EQ(b->Stderr(), fmt::format("dovand: control: {}.lock: a live daemon holds this data "
                                     "dir's lock; a second daemon here would be a twin of it — "
                                     "not starting\n",
                                     sock));
  EXPECT_TRUE(fs::exists(DataDir() + "/device-id"));
  EXPECT_FALSE(fs::exists(DataDir() + "/networks"));
  // Cleared away so that the daemon started below does not find an old layout to deal with.
  fs::remove(DataDir() + "/device-id");

  // Killed: the socket file stays behind, and the next daemon serves it.
  a->Signal(SIGKILL);
  // The killed process has to be gone before the next start: while it lives it holds the lock, and
  // the new daemon would refuse as the second one did.
  ASSERT_TRUE(a->Wait(5s));
  EXPECT_TRUE(fs::exists(sock));
  auto c = StartDaemon(DOVAND_PATH, {});
  EXPECT_EQ(ModeOf(sock), 0600u);
  EXPECT_NE(Curl(sock, "http://d/status").find("\"state\":\"unenrolled\""), std::string::npos);
  c->Signal(SIGTERM);
  ASSERT_TRUE(c->Wait(5s));
  // An orderly stop removes the socket but leaves the lock file. The mere presence of the lock
  // file therefore does not mean that a daemon is running; what counts is whether the lock is
  // held.
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_TRUE(fs::exists(sock + ".lock"));
}

TEST_F(DovandProcess, TheControlSocketAnswersItsReads) {
  auto d = StartDaemon(DOVAND_PATH, {});
  const std::string sock = DataDir() + "/coravel.sock";
  const std::string status = Curl(sock, "http://d/status");
  EXPECT_NE(status.find("\"state\":\"unenrolled\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"saved_networks\":[]"), std::string::npos) << status;
  // A known path with a method it does not serve gets the same answer as an unknown path.
  EXPECT_EQ(Curl(sock, "-X DELETE http://d/status"),
            "{\"error\":\"no such endpoint: DELETE /status\"}");
  // The single quotes keep the shell from treating "&" as the end of the command. A port that is
  // not a number is refused before any proxy is looked up; the next request has a valid port and
  // fails at the lookup.
  EXPECT_EQ(Curl(sock, "'http://d/peer-ingress?device=dev-b&port=ssh'"),
            "{\"error\":\"peer-ingress needs a port: \\\"ssh\\\" is not one\"}");
  EXPECT_EQ(Curl(sock, "'http://d/peer-ingress?device=dev-b&port=22'"),
            "{\"error\":\"this device fronts no loopback proxy for dev-b:22\"}");
  const std::string stamp = Curl(sock, "http://d/peer-stamp");
  EXPECT_NE(stamp.find("X-Coravel-Peer-Token"), std::string::npos) << stamp;
  d->Signal(SIGTERM);
  ASSERT_TRUE(d->Wait(5s));
}

TEST_F(DovandProcess, ACloseThatOverrunsTheBudgetIsAbandonedWithExitZero) {
  // The budget is the 1s window plus 500ms, hence the 1.5s in the message. The close sleeps for
  // 60s, so an exit within the wait can only come from giving up on it.
  auto d =
      StartDaemon(DOVAND_SLOW_CLOSE_PATH, {"-stop-drain", "1s"}, {"DOVAND_TEST_CLOSE_DELAY=60s"});
  d->Signal(SIGTERM);
  auto exit = d->Wait(5s);
  ASSERT_TRUE(exit) << d->Stderr();
  EXPECT_FALSE(exit->signaled);
  EXPECT_EQ(exit->code, 0);
  EXPECT_NE(d->Stderr().find("shutdown did not finish within 1.5s; exiting anyway\n"),
            std::string::npos)
      << d->Stderr();
}

TEST_F(DovandProcess, WithoutStopDrainTheBudgetIsTheDefaultFiveSeconds) {
  auto d =
      StartDaemon(DOVAND_SLOW_CLOSE_PATH, {"-stop-drain", "0"}, {"DOVAND_TEST_CLOSE_DELAY=60s"});
  d->Signal(SIGTERM);
  // Waits well beyond the expected 5s, which is the default window of 4.5s plus 500ms.
  auto exit = d->Wait(10s);
  ASSERT_TRUE(exit) << d->Stderr();
  EXPECT_EQ(exit->code, 0);
  EXPECT_NE(d->Stderr().find("shutdown did not finish within 5s; exiting anyway\n"),
            std::string::npos)
      << d->Stderr();
}

TEST_F(DovandProcess, TheProcessOptionsAreTakenAndAQuickCloseKeepsItsBudget) {
  // A close that finishes well within a long budget ends the process at once.
  auto d = StartDaemon(DOVAND_PATH, {"-poll-interval", "5s", "-stop-drain", "10s"});
  auto started = std::chrono::steady_clock::now();
  d->Signal(SIGTERM);
  // The budget is 10.5s here, so an exit within 5s shows that the daemon leaves when its close is
  // done and does not sit out the window.
  auto exit = d->Wait(5s);
  ASSERT_TRUE(exit) << d->Stderr();
  EXPECT_EQ(exit->code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(d->Stderr().find("did not finish"), std::string::npos) << d->Stderr();
}

TEST_F(DovandProcess, ASecondInterruptEndsASlowShutdownAtOnce) {
  // A 30s window and a 60s close leave the second signal as the one thing that can end the process
  // within the 5s wait.
  auto d =
      StartDaemon(DOVAND_SLOW_CLOSE_PATH, {"-stop-drain", "30s"}, {"DOVAND_TEST_CLOSE_DELAY=60s"});
  d->Signal(SIGINT);
  // The first signal must have been handled before the second is sent: two pending SIGINTs would
  // merge into one, and the default action has to be back in place.
  ASSERT_TRUE(d->WaitForStderr("stopping\n", 5s)) << d->Stderr();
  d->Signal(SIGINT);
  auto exit = d->Wait(5s);
  ASSERT_TRUE(exit) << d->Stderr();
  // Ended by the signal itself and not by a return from main, so there is no exit code to check.
  EXPECT_TRUE(exit->signaled);
  EXPECT_EQ(exit->signal, SIGINT);
}

}  // namespace
