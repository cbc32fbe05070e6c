// Running tools under a time-out: real processes through /bin/sh.
#include "probe/helper/run.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "probe/helper/tests/temp_root.h"
#include "probe/shared/model.h"

namespace probe::helper {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

base::Result<RunResult> sh(const std::string& script, base::Duration timeout = seconds(10),
                           RunOptions options = {}) {
  return run("/bin/sh", {"-c", script}, timeout, options);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(RunTest, GivesStatusAndBothStreams) {
  auto r = sh("printf out; printf 'err\\377' >&2; exit 3");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err\xEF\xBF\xBD");  // invalid UTF-8 replaced
}

TEST(RunTest, DrainsSeveralMegabytesOfStandardErrorBesideLittleOutput) {
  auto r = sh("head -c 8000000 /dev/zero | tr '\\0' e >&2; echo done", seconds(20));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->err.size(), 8000000u);
}

TEST(RunTest, AToolThatCannotStartFailsWithTheSystemsErrorNotARefusal) {
  auto r = run("/nonexistent/tool", {}, seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<Refused>(r.error()), nullptr);
  EXPECT_NE(r.error().text().find("No such file"), std::string::npos) << r.error().text();
}

// Each case's tool writes its pid into a file and then outlives the
// time-out; `run` must refuse in time and leave nothing running.
TEST(RunTest, ATimedOutToolIsEndedAndReaped) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"obeys TERM", "echo $$ > \"$PIDFILE\"; exec sleep 30"},
      {"ignores TERM", "trap '' TERM; echo $$ > \"$PIDFILE\"; while :; do sleep 0.05; done"},
  };
  for (const Case& c : cases) {
    TempRoot tmp;
    auto pidfile = tmp.path() / "pid";
    ::setenv("PIDFILE", pidfile.c_str(), 1);
    RunOptions options;
    options.grace = milliseconds(300);
    auto began = Steady::now();
    auto r = sh(c.script, seconds(1), options);
    auto took = Steady::now() - began;
    ASSERT_FALSE(r) << c.name;
    const Refused* refused = base::As<Refused>(r.error());
    ASSERT_NE(refused, nullptr) << c.name << ": " << r.error().text();
    EXPECT_EQ(refused->why, "sh did not finish in 1 s") << c.name;
    EXPECT_GE(took, seconds(1)) << c.name;
    EXPECT_LT(took, seconds(5)) << c.name;
    pid_t pid = std::stoi(readFile(pidfile));
    // Reaped: the pid no longer names our child, not even a zombie.
    EXPECT_FALSE(alive(pid)) << c.name;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << c.name;
  }
  ::unsetenv("PIDFILE");
}

TEST(RunTest, TheTimeOutCoversTheToolsExitAfterItsPipesClose) {
  // The tool closes both streams and lingers: the wait for its exit is bound
  // by the same time-out.
  auto r = sh("exec >/dev/null 2>&1; sleep 30", seconds(1), RunOptions{milliseconds(200)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sh did not finish in 1 s");
}

}  // namespace
}  // namespace probe::helper
