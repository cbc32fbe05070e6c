// wouldBreak on real processes of this machine: programs started under a
// system account, a program of the system's own folders, and a person's.
// Needs root (to start processes under other accounts).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "probe/shared/policy.h"

extern char** environ;

namespace probe {
namespace {

namespace fs = std::filesystem;

// What /proc tells of one process, as the helper will gather it.
std::optional<Policy::ProcessFacts> readFacts(pid_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  Policy::ProcessFacts p;
  p.pid = pid;
  // The program first, then the account: a child that has already exec'd its
  // program has already taken the account it runs under (setpriv switches
  // before exec), so the two readings cannot straddle the switch.
  std::error_code ec;
  const fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec) p.path = exe.string();
  std::ifstream status(dir / "status");
  if (!status) return std::nullopt;
  std::string line;
  bool haveUid = false;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) {
      std::istringstream fields(line.substr(4));
      std::uint32_t real = 0, effective = 0;
      fields >> real >> effective;
      p.uid = effective;
      haveUid = true;
    } else if (line.starts_with("Name:")) {
      p.name = line.substr(line.find_first_not_of(" \t", 5));
    }
  }
  if (!haveUid) return std::nullopt;
  return p;
}

// A child process, killed and reaped when the test ends.
class Child {
 public:
  // Starts argv with its standard input on a pipe this object holds open, so
  // programs that read it keep running.
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    stdin_ = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The process's facts once it runs `program` (a wrapper such as setpriv
  // has exec'd it); absent when it does not within two seconds.
  std::optional<Policy::ProcessFacts> factsOnceRunning(const std::string& program) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = readFacts(pid_);
      if (f && f->path == program) return f;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

std::vector<std::string> sleepAs(std::uint32_t uid) {
  const std::string id = std::to_string(uid);
  return {"/usr/bin/setpriv", "--reuid=" + id,  "--regid=" + id,
          "--clear-groups",   "/usr/bin/sleep", "30"};
}

class WouldBreakProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start processes under other accounts";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv";
  }
  const std::int32_t self_ = getpid();
};

TEST_F(WouldBreakProcessesTest, DaemonAccountsProcessIsRefused) {
  Child child(sleepAs(1));  // daemon
  auto facts = child.factsOnceRunning("/usr/bin/sleep");
  ASSERT_TRUE(facts) << "sleep under uid 1 did not start";
  EXPECT_EQ(facts->uid, 1u);
  EXPECT_EQ(Policy::wouldBreak(*facts, self_),
            fmt::format("{} is /usr/bin/sleep, macOS's own service run by system account 1: "
                        "ending it can stop the Mac or a part the person relies on, and macOS "
                        "restarts what it needs by itself",
                        child.pid()));
}

TEST_F(WouldBreakProcessesTest, HighestSystemAccountOfThisMachineIsRefused) {
  const std::uint32_t uid = SystemAccounts::thisSystem().systemUidMax;
  if (uid <= SystemAccounts::kMacSystemUidMax) {
    GTEST_SKIP() << "this machine's system accounts end at " << uid;
  }
  Child child(sleepAs(uid));
  auto facts = child.factsOnceRunning("/usr/bin/sleep");
  ASSERT_TRUE(facts) << "sleep under uid " << uid << " did not start";
  auto why = Policy::wouldBreak(*facts, self_);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find(fmt::format("run by system account {}:", uid)), std::string::npos) << *why;
}

TEST_F(WouldBreakProcessesTest, SystemLibraryProgramOfRootIsRefused) {
  // A systemd process when one runs here; otherwise a program under /usr/lib
  // started for the test (git waits on its standard input).
  std::optional<Policy::ProcessFacts> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = readFacts(std::stoi(name));
    if (f && f->path && f->path->starts_with("/usr/lib/systemd/")) {
      found = f;
      break;
    }
  }
  std::unique_ptr<Child> git;
  if (!found) {
    const std::string program = "/usr/lib/git-core/git";
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "no systemd running and no " << program;
    git = std::make_unique<Child>(std::vector<std::string>{program, "hash-object", "--stdin"});
    found = git->factsOnceRunning(program);
    ASSERT_TRUE(found) << program << " did not start";
    EXPECT_EQ(found->uid, 0u);
  }
  auto why = Policy::wouldBreak(*found, self_);
  ASSERT_TRUE(why) << *found->path << " run by uid " << found->uid << " was not refused";
  EXPECT_TRUE(why->starts_with(fmt::format("{} is ", found->pid))) << *why;
}

TEST_F(WouldBreakProcessesTest, PersonsProcessMayBeEnded) {
  Child child(sleepAs(4242));
  auto facts = child.factsOnceRunning("/usr/bin/sleep");
  ASSERT_TRUE(facts) << "sleep under uid 4242 did not start";
  EXPECT_EQ(facts->uid, 4242u);
  EXPECT_EQ(Policy::wouldBreak(*facts, self_), std::nullopt);
}

TEST_F(WouldBreakProcessesTest, TheProbeItselfIsRefused) {
  auto facts = readFacts(getpid());
  ASSERT_TRUE(facts);
  EXPECT_EQ(Policy::wouldBreak(*facts, self_), fmt::format("{} is the probe itself", getpid()));
}

}  // namespace
}  // namespace probe
