// The carrier run as a real process (carrier_driver) with a real child
// (carrier_child, or /bin/sh), signalled the way a fleet or a terminal would.
#include "probe/app/carrier.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Checks the carrier from outside: what it prints, how it ends and which signals reach its child.
// Carried starts carrier_driver in its own process group with both outputs on pipes; line()
// follows the child's output, and finish() waits for the end and then collects standard error.
// Tests that signal the child first wait for its "ready", because before that its handlers may not
// be in place. One test calls Carrier::exitAs directly in a forked process.
extern char** environ;

namespace probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kDriver = CARRIER_DRIVER_PATH;
const std::string kChild = CARRIER_CHILD_PATH;

// The carrier in a process group of its own (its child joins it), with its
// standard output and error read by the test.
class Carried {
 public:
  // ignoreChildren: the carrier starts with SIGCHLD ignored, as some parents
  // leave it.
  explicit Carried(std::vector<std::string> args, bool ignoreChildren = false) {
    args.insert(args.begin(), kDriver);
    int out[2], err[2];
    // The pipe ends close on exec, but the copies made by adddup2 as 1 and 2 stay open, so the
    // carrier holds only those two.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group whose id is the carrier's own pid. A signal to -pid then reaches
    // the carrier and its child but not the test.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    struct sigaction ignore = {}, was = {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, so the test ignores SIGCHLD just for the spawn
    // and then puts its own setting back.
    if (ignoreChildren) sigaction(SIGCHLD, &ignore, &was);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    if (ignoreChildren) sigaction(SIGCHLD, &was, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While the test held these write ends, the pipes would never report end of input.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Carried() {
    if (pid_ > 0) {
      // The whole group is killed, so a child does not outlive a failed test. Once running() has
      // reaped the carrier, pid_ is -1 and no signal goes to a pid that may have been reused.
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  Carried(const Carried&) = delete;
  Carried& operator=(const Carried&) = delete;

  pid_t pid() const { return pid_; }

  // The child's next line on standard output, without its newline.
  std::optional<std::string> line(std::chrono::milliseconds within = 10s) {
    // The deadline is set once, so a line arriving in several pieces still has to fit within the
    // one limit.
    auto deadline = Clock::now() + within;
    for (;;) {
      // Text after the newline stays in outBuf_ for the next call. A line already held is returned
      // without reading again.
      if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
        std::string l = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return l;
      }
      if (!readSome(out_, outBuf_, deadline)) return std::nullopt;
    }
  }

  // True when the carrier is still running.
  bool running() {
    int status = 0;
    if (pid_ <= 0) return false;
    // Zero means still running. Any other result counts as ended, and the status is kept because a
    // process can be reaped only once.
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    status_ = status;
    pid_ = -1;
    return false;
  }

  // The carrier's wait status and its standard error, once it has ended.
  struct Outcome {
    int status = -1;
    std::string err;
  };
  Outcome finish(std::chrono::milliseconds within = 10s) {
    // Polls instead of blocking in waitpid, so a carrier that hangs fails the test after the
    // limit.
    auto deadline = Clock::now() + within;
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    Outcome o;
    if (pid_ > 0) {
      // pid_ stays set here, so the destructor still kills the group. The returned status is -1.
      ADD_FAILURE() << "the carrier did not end";
      return o;
    }
    o.status = status_;
    // Reads up to the end of input. Each round has its own 2 s, in case some process still holds
    // the pipe open.
    while (readSome(err_, errBuf_, Clock::now() + 2s)) {
    }
    o.err = errBuf_;
    return o;
  }

 private:
  static bool readSome(int fd, std::string& buf, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (fd < 0 || left.count() <= 0) return false;
    pollfd p = {fd, POLLIN, 0};
    // poll also wakes when the writers have closed; read then gives 0, which ends the reading like
    // a time-out does.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[512];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string outBuf_, errBuf_;
};

// The exit code has a meaning only after WIFEXITED, as the signal number has only after
// WIFSIGNALED.
bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
bool endedBy(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

// The line carrier_child prints for a signal, such as "USR1 4321" when process 4321 sent it.
std::string from(pid_t sender, const char* name) {
  return std::string(name) + " " + std::to_string(sender);
}

TEST(CarryTest, BadUseIsRefusedWithTheUsageLine) {
  // In turn: nothing after the verb, a separator without a program, and a program without the
  // separator.
  const std::vector<std::vector<std::string>> cases = {
      {"carry"},
      {"carry", "--"},
      {"carry", kChild, "report"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    Carried c(args);
    auto o = c.finish();
    EXPECT_TRUE(exitedWith(o.status, 2)) << o.status;
    EXPECT_EQ(o.err, "wendle-probe: carry -- <program> [args…]\n");
  }
}

TEST(CarryTest, AProgramThatCannotStartExits127WhenMissingElse126) {
  auto dir = std::filesystem::temp_directory_path() / ("carrier-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto plain = dir / "plain";
  {
    // Mode 0644 has no execute bit, which refuses execution even to root, so the 126 case holds
    // for any account.
    int fd = open(plain.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "#!/bin/sh\n", 10), 10);
    close(fd);
  }
  struct Case {
    std::string program;
    int status;
    std::string why;
  };
  const std::vector<Case> cases = {
      {(dir / "missing").string(), 127, "No such file or directory"},
      {plain.string(), 126, "Permission denied"},  // no execute bit
      {dir.string(), 126, "Permission denied"},    // a directory
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.program);
    Carried c({"carry", "--", k.program, "x"});
    auto o = c.finish();
    EXPECT_TRUE(exitedWith(o.status, k.status)) << o.status;
    EXPECT_EQ(o.err, "wendle-probe: carry: " + k.program + ": " + k.why + "\n");
  }
  std::filesystem::remove_all(dir);
}

TEST(CarryTest, ExitsWithTheChildsStatus) {
  Carried c({"carry", "--", "/bin/sh", "-c", "exit 5"});
  auto o = c.finish();
  EXPECT_TRUE(exitedWith(o.status, 5)) << o.status;
  EXPECT_EQ(o.err, "");
}

TEST(CarryTest, AnInheritedIgnoredChildSignalDoesNotHideTheChildsStatus) {
  // With SIGCHLD ignored the system discards ended children and waitpid finds no status. A carrier
  // that left it so would have no 5 to pass on.
  Carried c({"carry", "--", "/bin/sh", "-c", "exit 5"}, /*ignoreChildren=*/true);
  auto o = c.finish();
  EXPECT_TRUE(exitedWith(o.status, 5)) << o.status;
  EXPECT_EQ(o.err, "");
}

TEST(CarryTest, EndsByTheSignalThatEndedTheChild) {
  // $$ is the shell's own pid, so the child dies by TERM. The carrier has to die by TERM too; an
  // exit status of 143 would fail endedBy.
  Carried c({"carry", "--", "/bin/sh", "-c", "kill -TERM $$"});
  auto o = c.finish();
  EXPECT_TRUE(endedBy(o.status, SIGTERM)) << o.status;
  EXPECT_EQ(o.err, "");
}

TEST(CarryTest, ForwardsEachSignalToTheChild) {
  // A long grace keeps the KILL that INT asks for out of the way.
  Carried c({"--stop-grace", "1m", "carry", "--", kChild, "report"});
  ASSERT_EQ(c.line(), "ready");
  // Each line is awaited before the next signal is sent, so two signals cannot merge. USR1 comes
  // twice to show that forwarding goes on after the first.
  for (auto [sig, name] : {std::pair{SIGUSR1, "USR1"},
                           {SIGHUP, "HUP"},
                           {SIGQUIT, "QUIT"},
                           {SIGINT, "INT"},
                           {SIGUSR1, "USR1"}}) {
    ASSERT_EQ(kill(c.pid(), sig), 0);
    // The sender must be the carrier's pid, which shows that the signal was passed on by it.
    EXPECT_EQ(c.line(), from(c.pid(), name));
  }
  // USR2 goes last because it makes the child exit with 0.
  ASSERT_EQ(kill(c.pid(), SIGUSR2), 0);
  EXPECT_EQ(c.line(), from(c.pid(), "USR2"));
  EXPECT_TRUE(exitedWith(c.finish().status, 0));
}

TEST(CarryTest, TermIsForwardedAndTheChildsExitIsTheCarriers) {
  Carried c({"carry", "--", kChild, "report"});
  ASSERT_EQ(c.line(), "ready");
  ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
  EXPECT_EQ(c.line(), from(c.pid(), "TERM"));
  // 7 is the status the child picks in its TERM handler; a carrier dying by TERM itself would fail
  // here.
  EXPECT_TRUE(exitedWith(c.finish().status, 7));
}

TEST(CarryTest, AChildThatIgnoresTermIsKilledAfterTheGrace) {
  // Must equal the --stop-grace text below, as it is the lower bound for the time taken.
  constexpr auto kGrace = 300ms;
  Carried c({"--stop-grace", "300ms", "carry", "--", kChild, "ignore-term"});
  ASSERT_EQ(c.line(), "ready");
  auto sent = Clock::now();
  ASSERT_EQ(kill(c.pid(), SIGTERM), 0);
  auto o = c.finish();
  auto took = Clock::now() - sent;
  // The child ignores TERM, so only KILL ends it, and the carrier ends by that same signal.
  EXPECT_TRUE(endedBy(o.status, SIGKILL)) << o.status;
  EXPECT_GE(took, kGrace);
  EXPECT_EQ(o.err, "");
}

TEST(CarryTest, AUserSignalBringsNoKill) {
  // The grace is 100 ms and the silent wait below 400 ms, so a KILL wrongly started by USR1 would
  // show in time.
  Carried c({"--stop-grace", "100ms", "carry", "--", kChild, "report"});
  ASSERT_EQ(c.line(), "ready");
  ASSERT_EQ(kill(c.pid(), SIGUSR1), 0);
  EXPECT_EQ(c.line(), from(c.pid(), "USR1"));
  // Well past the grace: the carrier and its child are still there.
  EXPECT_EQ(c.line(400ms), std::nullopt);
  EXPECT_TRUE(c.running());
  ASSERT_EQ(kill(c.pid(), SIGUSR2), 0);
  EXPECT_TRUE(exitedWith(c.finish().status, 0));
}

TEST(CarryTest, ASignalToTheProcessGroupReachesTheChildTwice) {
  Carried c({"carry", "--", kChild, "report"});
  ASSERT_EQ(c.line(), "ready");
  // The child sees two senders: the test for the signal sent to the group, and the carrier for the
  // one it forwards.
  const std::string direct = from(getpid(), "USR1");
  const std::string forwarded = from(c.pid(), "USR1");
  // The two arrivals of a plain signal merge when the forwarded one comes
  // while the direct one is still pending; a carrier that forwards shows both
  // within a few tries (more on a loaded machine), one that does not never does.
  bool both = false;
  for (int attempt = 0; attempt < 20 && !both; ++attempt) {
    // The negative pid addresses the group, carrier and child together.
    ASSERT_EQ(kill(-c.pid(), SIGUSR1), 0);
    std::vector<std::string> seen;
    while (auto l = c.line(300ms)) seen.push_back(*l);
    // At least one arrival is certain in each try; only the second may be lost by merging.
    ASSERT_FALSE(seen.empty());
    for (const auto& l : seen) EXPECT_TRUE(l == direct || l == forwarded) << l;
    // Both senders must show up within one try; sightings from different tries are not added
    // together.
    both = std::find(seen.begin(), seen.end(), direct) != seen.end() &&
           std::find(seen.begin(), seen.end(), forwarded) != seen.end();
  }
  EXPECT_TRUE(both);
  ASSERT_EQ(kill(c.pid(), SIGUSR2), 0);
  EXPECT_TRUE(exitedWith(c.finish().status, 0));
}

// exitAs in a process of its own, for wait statuses a child can end with.
TEST(CarrierExitAsTest, EndsAsTheChildEnded) {
  struct Case {
    int waitStatus;
    bool signalled;
    int value;  // exit status, or the ending signal
  };
  // Raw wait statuses as Linux lays them out: the exit code sits in the second byte, so 5 << 8 is
  // "exited with 5", and an ending signal is the bare number in the low bits.
  const std::vector<Case> cases = {
      {5 << 8, false, 5},
      {0, false, 0},
      {SIGTERM, true, SIGTERM},
      {SIGKILL, true, SIGKILL},
      {SIGUSR1, true, SIGUSR1},
      // A signal whose default action leaves a process alive.
      {SIGWINCH, false, 128 + SIGWINCH},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.waitStatus);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // exitAs must not return: the forked copy would otherwise go on through this loop as a second
    // test run.
    if (pid == 0) Carrier::exitAs(k.waitStatus);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (k.signalled) {
      EXPECT_TRUE(endedBy(status, k.value)) << status;
    } else {
      EXPECT_TRUE(exitedWith(status, k.value)) << status;
    }
  }
}

TEST(LanTest, BadUseIsRefused) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"lan"}, "lan <ipv4 gateway>"},
      {{"lan", "192.168.1.1", "192.168.1.2"}, "lan <ipv4 gateway>"},
      {{"lan", "gateway.local"}, "lan: not an IPv4 address: gateway.local"},
      {{"lan", "::1"}, "lan: not an IPv4 address: ::1"},
      {{"lan", "10.0.0"}, "lan: not an IPv4 address: 10.0.0"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    Carried c(args);
    auto o = c.finish();
    EXPECT_TRUE(exitedWith(o.status, 2)) << o.status;
    EXPECT_EQ(o.err, "wendle-probe: " + message + "\n");
  }
}

TEST(LanTest, SendsOneZeroByteAndExits0) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, and getsockname then tells which one to pass to
  // --lan-port. Binding before the carrier starts means the datagram waits in this socket even
  // after the carrier has exited.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);

  Carried c({"--lan-port", std::to_string(ntohs(at.sin_port)), "lan", "127.0.0.1"});
  auto o = c.finish();
  EXPECT_TRUE(exitedWith(o.status, 0)) << o.status;
  EXPECT_EQ(o.err, "");
  pollfd p = {fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  unsigned char buf[16];
  // The buffer has room for 16 bytes, so a result of 1 shows that the datagram was exactly one
  // byte long.
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 1);
  EXPECT_EQ(buf[0], 0);
  close(fd);
}

TEST(LanTest, ARefusedSendExits3AfterTheLinger) {
  // The limited broadcast address: a socket without SO_BROADCAST may not
  // connect to it, so nothing leaves the machine.
  auto start = Clock::now();
  Carried c({"--linger", "200ms", "lan", "255.255.255.255"});
  auto o = c.finish();
  EXPECT_TRUE(exitedWith(o.status, 3)) << o.status;
  // The clock started before the spawn, so this proves only that the carrier did not end before
  // the 200 ms linger could have passed.
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace probe
