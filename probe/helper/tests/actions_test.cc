// The eight actions in a temporary root, with stand-in tools and real
// processes to signal.
#include "probe/helper/actions.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe/helper/procfs.h"
#include "probe/helper/store.h"
#include "probe/helper/tests/temp_root.h"
#include "probe/shared/policy.h"

namespace probe::helper {
namespace {

// Runs actions by name through helper::act under a temporary root and compares the JSON they
// return, or the words they refuse with. The fixture's act finds the policy row and passes
// settings_, which starts with default Tools; a test that needs a tool writes a shell script with
// tool and puts its path into settings_ before it acts. Sleeper supplies a real child process, and
// its endedBy shows whether a signal arrived. refusal turns a success or an error of another type
// into marked text, so a comparison fails with the actual outcome shown.
std::string refusal(const base::Result<Json>& r) {
  if (r) return "<not refused: " + r->dump() + ">";
  if (!base::As<Refused>(r.error())) return "<other error: " + r.error().text() + ">";
  return r.error().text();
}

// Aborts on a name the policy table lacks, so a misspelt action stops the test program and cannot
// pass for a refusal.
const ProbeAction& row(std::string_view name) {
  for (const auto& a : Policy::kActions) {
    if (a.name == name) return a;
  }
  std::abort();
}

// A child process running a copy of sleep from outside the system's folders,
// so the policy lets the probe end it.
class Sleeper {
 public:
  explicit Sleeper(const std::filesystem::path& dir) {
    program_ = dir / "sleeper";
    std::filesystem::copy_file("/bin/sleep", program_,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(program_.c_str(), 0755);
    pid_ = ::fork();
    // The child leaves with _exit when exec fails, so it never runs the test program's exit
    // handlers or flushes its buffered output a second time.
    if (pid_ == 0) {
      ::execl(program_.c_str(), "sleeper", "30", nullptr);
      ::_exit(127);
    }
    // Wait until the child runs the copy, not the test binary it forked from.
    for (int i = 0; i < 500 && pathOf(pid_) != program_.string(); ++i) {
      // 500 turns of 2 ms bound the wait to about a second; after that the constructor returns
      // whatever the child is running.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The check on pid_ matters: after a failed fork, or once endedBy has reaped the child, it is
  // -1, and kill(-1, SIGKILL) would go to every process the caller may signal.
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& program() const { return program_; }
  // The signal that ended the child, or 0 while it runs.
  int endedBy() {
    int st = 0;
    for (int i = 0; i < 500; ++i) {
      // With WNOHANG waitpid answers 0 while the child runs. It gives the pid just once, because
      // that call reaps the child, so pid_ is dropped at the same time.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        // A child that exited by itself gives -1, which is neither a signal number nor the 0 of a
        // child still running.
        return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Reached only after about a second of polling, so a test that expects 0 takes that long.
    return 0;
  }

 private:
  std::filesystem::path program_;
  pid_t pid_ = -1;
};

class ActionsTest : public ::testing::Test {
 protected:
  TempRoot tmp_;
  // Built from tmp_, so it must stay declared after it. The pid is the test's own, which makes
  // this process "the probe itself" for the signal action.
  ActionSettings settings_{tmp_.path(), Tools{}, static_cast<std::int32_t>(::getpid())};

  std::filesystem::path reports() const { return underRoot(tmp_.path(), Policy::kPanicDir); }
  base::Result<Json> act(std::string_view name, std::optional<std::string_view> arg = {}) {
    // The qualification is needed: inside the class, plain act would find the member and not the
    // free function.
    return helper::act(row(name), arg, settings_);
  }
  // Calling it again with the same name rewrites the script, which is how a test changes what a
  // tool does between two calls.
  std::string tool(const std::string& name, const std::string& body) {
    auto p = tmp_.path() / "tools" / name;
    writeFile(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
};

TEST_F(ActionsTest, PanicsListsReportsNewestFirst) {
  auto none = act("panics");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (Json{{"said", "no kernel panic reports"}, {"reports", Json::array()}}));
  writeFile(reports() / "panic-full-2026-01-02-000000.panic", "a");
  writeFile(reports() / "panic-full-2026-03-04-000000.panic", "abc");
  // The trailing ~ keeps this name off the list, as the missing prefix and suffix keep off
  // other.txt, so the count stays 2.
  writeFile(reports() / "panic-full-x.panic~", "");
  writeFile(reports() / "other.txt", "");
  auto r = act("panics");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["said"], "2 kernel panic report(s)");
  EXPECT_EQ((*r)["reports"], Json::parse(R"([
    {"name":"panic-full-2026-03-04-000000.panic","bytes":3},
    {"name":"panic-full-2026-01-02-000000.panic","bytes":1}])"));
}

TEST_F(ActionsTest, PanicReadsOneReportUpToItsCap) {
  // Twelve characters and the byte 0xff make 13 bytes, the count in "said". That byte is not valid
  // UTF-8, so in "text" it becomes U+FFFD, which is three bytes long.
  writeFile(reports() / "panic-full-a.panic", "kernel said \xff");
  writeFile(reports() / "panic-full-empty.panic", "");
  writeFile(reports() / "panic-full-big.panic", std::string(Policy::kPanicMaxBytes + 5, 'x'));
  auto r = act("panic", "panic-full-a.panic");
  ASSERT_TRUE(r) << refusal(r);
  EXPECT_EQ((*r)["said"], "panic report panic-full-a.panic (13 bytes)");
  EXPECT_EQ((*r)["text"], "kernel said \xEF\xBF\xBD");
  EXPECT_EQ((*act("panic", "panic-full-empty.panic"))["said"],
            "panic report panic-full-empty.panic (0 bytes)");
  // The file is five bytes over the cap, and the text stops exactly at the cap without a refusal.
  EXPECT_EQ((*act("panic", "panic-full-big.panic"))["text"].get<std::string>().size(),
            static_cast<std::size_t>(Policy::kPanicMaxBytes));
  EXPECT_EQ(refusal(act("panic", "panic-full-missing.panic")),
            "no panic report panic-full-missing.panic");
  // A name of the wrong form gets its own message, unlike a well-formed name with no file behind
  // it.
  EXPECT_EQ(refusal(act("panic", "../x")), "not a panic report name: \"../x\"");
}

TEST_F(ActionsTest, PanicNeverReadsThroughALinkOrAnythingButAFile) {
  writeFile(tmp_.path() / "secret", "root's secret");
  std::filesystem::create_directories(reports());
  std::filesystem::create_symlink(tmp_.path() / "secret", reports() / "panic-full-link.panic");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((reports() / "panic-full-fifo.panic").c_str(), 0644), 0);
  std::filesystem::create_directory(reports() / "panic-full-dir.panic");
  for (const char* name :
       {"panic-full-link.panic", "panic-full-fifo.panic", "panic-full-dir.panic"}) {
    // All three names have the right form, and the answer is the same as for a missing report, so
    // it does not tell what lies there.
    EXPECT_EQ(refusal(act("panic", name)), std::string("no panic report ") + name);
  }
  // A link in the folder's place is not followed either.
  std::filesystem::remove_all(reports());
  // The report in this folder is an ordinary file with a good name; only the link on the way to it
  // causes the refusal.
  auto elsewhere = tmp_.path() / "elsewhere";
  writeFile(elsewhere / "panic-full-b.panic", "x");
  std::filesystem::create_symlink(elsewhere, reports());
  EXPECT_EQ(refusal(act("panic", "panic-full-b.panic")), "no panic report panic-full-b.panic");
}

TEST_F(ActionsTest, PowerReadsOneSample) {
  EXPECT_EQ(refusal(act("power")), "powermetrics answered no property list");
  // The script ends its list with a NUL byte, which the reader must accept. The quoted 'X' keeps
  // the shell from expanding anything in the text. Both power values sit inside "processor" and
  // come out flat with _mw added, beside the top-level thermal_pressure.
  settings_.tools.powermetrics = tool("powermetrics", R"(cat <<'X'
<plist version="1.0"><dict><key>processor</key><dict>
<key>cpu_power</key><real>1.5</real><key>gpu_power</key><integer>2</integer></dict>
<key>thermal_pressure</key><string>Nominal</string></dict></plist>
X
printf '\0')");
  auto r = act("power");
  ASSERT_TRUE(r) << refusal(r);
  EXPECT_EQ(*r, Json::parse(R"({"said":"one powermetrics sample",
    "power":{"cpu_power_mw":1.5,"gpu_power_mw":2,"thermal_pressure":"Nominal"}})"));
  // This tool exits with 0, so the refusal comes from its output; the next one exits with 1, and
  // its trimmed standard error becomes the message.
  settings_.tools.powermetrics = tool("powermetrics", "echo nothing");
  EXPECT_EQ(refusal(act("power")), "powermetrics answered no property list");
  settings_.tools.powermetrics = tool("powermetrics", "echo ' needs root ' >&2; exit 1");
  EXPECT_EQ(refusal(act("power")), "powermetrics failed: needs root");
}

TEST_F(ActionsTest, PurgeAndLogsRunTheirTools) {
  EXPECT_EQ(refusal(act("purge")), "purge failed: this system has no purge tool");
  settings_.tools.purge = tool("purge", "exit 0");
  EXPECT_EQ(*act("purge"), (Json{{"said", "file cache purged"}}));

  // The script succeeds only when its first argument is --rotate, so the good answer also proves
  // the argument.
  settings_.tools.log = tool("journalctl", "[ \"$1\" = --rotate ] || exit 9");
  EXPECT_EQ(*act("logs"), (Json{{"said", "os_log data past its keep time erased"}}));
  // With nothing on standard error the message falls back to standard output, its leading spaces
  // and newline kept. When both have text, as in the next case, standard error wins.
  settings_.tools.log = tool("journalctl", "echo '  only on stdout'; exit 1");
  EXPECT_EQ(refusal(act("logs")), "log erase --ttl failed:   only on stdout\n");
  settings_.tools.log = tool("journalctl", "echo out; echo err >&2; exit 1");
  EXPECT_EQ(refusal(act("logs")), "log erase --ttl failed: err\n");
  // A tool that cannot be started is no refusal: the error has another type, so the cast to
  // Refused gives null.
  settings_.tools.log = (tmp_.path() / "no-such-tool").string();
  auto missing = act("logs");
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::As<Refused>(missing.error()), nullptr);  // the system's error, passed on
}

TEST_F(ActionsTest, EndOnlyEndsTheSystemsIndexers) {
  Sleeper child(tmp_.path());
  auto r = act("end", std::to_string(child.pid()));
  EXPECT_EQ(refusal(r), fmt::format("{} is {} — only fseventsd, mds, mds_stores under /System may "
                                    "be ended",
                                    child.pid(), child.program().string()));
  // The refusal alone would not show that no signal was sent; the child still running does.
  EXPECT_EQ(child.endedBy(), 0);
  EXPECT_EQ(refusal(act("end", "1x")), "not a pid: \"1x\"");
}

TEST_F(ActionsTest, SignalSendsToAProcessThatWouldNotBreakTheMachine) {
  Sleeper child(tmp_.path());
  auto start = *startOf(child.pid());
  // The argument is pid:signal:start time. The start time ties the request to this one process,
  // because the kernel can give a pid out again.
  auto r = act("signal", fmt::format("{}:TERM:{}", child.pid(), start));
  ASSERT_TRUE(r) << refusal(r);
  EXPECT_EQ((*r)["said"], fmt::format("sent TERM to {} (sleeper, uid 0)", child.pid()));
  EXPECT_EQ((*r)["pid"], child.pid());
  EXPECT_EQ((*r)["signal"], "TERM");
  EXPECT_EQ((*r)["path"], child.program().string());
  EXPECT_EQ((*r)["uid"], 0);
  EXPECT_EQ((*r)["started_at"], start);
  EXPECT_EQ(child.endedBy(), SIGTERM);
}

TEST_F(ActionsTest, SignalRefusesAPidNowHeldByAnotherProcess) {
  Sleeper child(tmp_.path());
  auto start = *startOf(child.pid());
  // A start 100 s too early stands for a request made about an earlier holder of the pid. KILL
  // cannot be caught, so a signal sent by mistake would surely show in endedBy.
  auto r = act("signal", fmt::format("{}:KILL:{}", child.pid(), start - 100));
  EXPECT_EQ(refusal(r), fmt::format("{} is now another process: it started at {}, not {} — look "
                                    "again",
                                    child.pid(), start, start - 100));
  EXPECT_EQ(child.endedBy(), 0);
}

TEST_F(ActionsTest, SignalRefusals) {
  EXPECT_EQ(refusal(act("signal", "1:KILL")), "pid 1 is launchd, the first process: the Mac stops");
  // This pid lies far above the highest one Linux hands out, so no process can have it.
  EXPECT_EQ(refusal(act("signal", "2147483000:TERM")), "no process 2147483000");
  EXPECT_EQ(refusal(act("signal", fmt::format("{}:TERM", ::getpid()))),
            fmt::format("{} is the probe itself", ::getpid()));
  // Signal names are matched with their case, so "term" is not TERM.
  EXPECT_EQ(refusal(act("signal", "4242:term")),
            "not a signal here: \"term\" — only HUP, INT, KILL, TERM");
}

}  // namespace
}  // namespace probe::helper
