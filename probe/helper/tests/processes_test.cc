// The "procs" readers: lsof's fields, ps's lines, and the whole action run
// with stand-in tools that print fixed tables.
#include "probe/helper/processes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe/helper/procfs.h"
#include "probe/helper/tests/temp_root.h"
#include "probe/shared/model.h"

namespace probe::helper {
namespace {

// Checks the parts behind the process list one by one, then the whole of processes, and last the
// readers of /proc. parseLsofFields and processLine work on plain text, with a ProcessContext
// holding what was gathered beforehand. The fixture's tool writes shell scripts that stand in for
// ps and lsof, so the table is fixed, while details of a live pid still come from the running
// system.
TEST(NowTest, IsLocalTimeToTheSecondWithItsOffset) {
  EXPECT_TRUE(
      std::regex_match(now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << now();
}

TEST(LsofFieldsTest, FollowsTheCurrentProcessLine) {
  // A p line sets the process that the n lines after it belong to. Names before the first p line
  // are dropped, and so are those after "pxx", a bare "p" and "p0", which must not fall to pid 10.
  // The f line adds nothing.
  auto names = parseLsofFields(
      "nbefore\n"
      "p10\nn*:22\nn[::1]:5353\n"
      "pxx\nnlost\n"
      "p\nnlost too\n"
      "f4\n"
      "p0\nnpid zero\n"
      "p11\nn/home\n");
  EXPECT_EQ(names, (std::map<std::int32_t, std::vector<std::string>>{{10, {"*:22", "[::1]:5353"}},
                                                                     {11, {"/home"}}}));
}

TEST(ProcessLineTest, ReadsTheSevenColumns) {
  ProcessContext ctx;
  ctx.selfPid = 1;
  ctx.at = 1000000;
  // A pid that is surely not running: its start time comes from etime.
  const std::int32_t gone = 0x7ffffff0;
  // The two addresses on port 22 give one entry and "localhost" has no port, so the result is 22
  // and 8080.
  ctx.listening[gone] = {"*:22", "127.0.0.1:8080", "[::]:22", "localhost"};
  ctx.cwds[gone] = {"/srv", "/other"};
  // An elapsed time of 01:00 is 60 s, which puts the start at 1000000 - 60. The command is the
  // rest of the line, its double space kept.
  auto p = processLine("2147483632  2   0 1234  5.5 01:00 /usr/bin/some tool  --flag", ctx);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["pid"], gone);
  EXPECT_EQ((*p)["ppid"], 2);
  EXPECT_EQ((*p)["uid"], 0);
  EXPECT_EQ((*p)["user"], "root");
  EXPECT_EQ((*p)["path"], nullptr);
  EXPECT_EQ((*p)["command"], "/usr/bin/some tool  --flag");
  EXPECT_EQ((*p)["rss_kb"], 1234);
  EXPECT_EQ((*p)["cpu_pct"], 5.5);
  EXPECT_EQ((*p)["elapsed_s"], 60);
  EXPECT_EQ((*p)["started_at"], 1000000 - 60);
  EXPECT_EQ((*p)["cwd"], "/srv");
  EXPECT_EQ((*p)["listens"], (Json{22, 8080}));
}

TEST(ProcessLineTest, SkipsLinesThatAreNotAProcessOrAreTheHelpers) {
  ProcessContext ctx;
  ctx.selfPid = 77;
  // In turn: no command, a pid that is no number, a negative uid, the helper itself, and a child
  // of the helper, which is how its own tools drop out.
  for (const char* line : {"1 0 0 1 0.0 00:01", "x 0 0 1 0.0 00:01 cmd", "1 0 -1 1 0.0 00:01 cmd",
                           "77 1 0 1 0.0 00:01 me", "78 77 0 1 0.0 00:01 my tool"}) {
    EXPECT_FALSE(processLine(line, ctx)) << line;
  }
  // Only the pid, ppid and uid must be readable here; the other numbers become null and the
  // process stays listed.
  auto p = processLine("5 1 0 x y z cmd", ctx);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)["rss_kb"], nullptr);
  EXPECT_EQ((*p)["cpu_pct"], nullptr);
  EXPECT_EQ((*p)["elapsed_s"], nullptr);
}

TEST(RoundingTest, HalvesGoAwayFromZero) {
  EXPECT_EQ(roundHalfAway(1.0049, 2), 1.0);
  EXPECT_EQ(roundHalfAway(2.5, 0), 3.0);
  // 0.0125 times 1000 is 12.5, which goes up to 13. Rounding halves to even would give 0.012 here
  // and 2 for the case above.
  EXPECT_EQ(roundHalfAway(0.0125, 3), 0.013);
}

class ProcessesTest : public ::testing::Test {
 protected:
  TempRoot tmp_;
  Tools tools_;

  std::string tool(const std::string& name, const std::string& body) {
    auto p = tmp_.path() / name;
    writeFile(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
};

TEST_F(ProcessesTest, ListsEveryProcessButTheHelperAndItsTools) {
  const auto self = static_cast<std::int32_t>(::getpid());
  // Of the four lines, the first is the helper, the third its child and the last too short, so
  // only pid 1 remains.
  tools_.ps =
      tool("ps", "echo \"" + std::to_string(self) + " 1 0 10 0.0 00:05 the helper\"\n" +
                     "echo \"1 0 0 10 0.1 1-00:00:00 /sbin/init splash\"\n" + "echo \"99 " +
                     std::to_string(self) + " 0 10 0.0 00:00 ps\"\n" + "echo \"short line\"");
  // Answers only the call that has LISTEN among its arguments. The call for working folders gets
  // nothing, so cwd is null below.
  tools_.lsof = tool("lsof", "case \"$*\" in *LISTEN*) printf 'p1\\nn*:22\\n';; esac");
  auto began = std::chrono::steady_clock::now();
  auto r = processes(tools_, self);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r) << r.error().text();
  // The call itself lasts at least the second that it reports as watts_over_s.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_EQ((*r)["said"], "1 processes");
  EXPECT_EQ((*r)["watts_over_s"], 1.0);
  ASSERT_EQ((*r)["processes"].size(), 1u);
  const Json& init = (*r)["processes"][0];
  EXPECT_EQ(init["pid"], 1);
  EXPECT_EQ(init["command"], "/sbin/init splash");
  EXPECT_EQ(init["listens"], (Json{22}));
  EXPECT_EQ(init["cwd"], nullptr);
  // 1-00:00:00 is one day, or 86400 s.
  EXPECT_EQ(init["elapsed_s"], 86400);
  // pid 1 is readable here: its start is the kernel's, and it has a band.
  EXPECT_EQ(init["started_at"], *startOf(1));
  EXPECT_TRUE(init.contains("jetsam_priority"));
  EXPECT_TRUE(init.contains("footprint_kb"));
  EXPECT_FALSE(init.contains("watts"));  // no energy count on this system
}

TEST_F(ProcessesTest, PsFailingIsRefusedWithItsTrimmedMessage) {
  tools_.ps = tool("ps", "printf '  \\n ps: bad option \\n' >&2; exit 1");
  auto r = processes(tools_, ::getpid());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ps failed: ps: bad option");
}

TEST_F(ProcessesTest, WorksWithoutLsof) {
  tools_.ps = tool("ps", "echo \"1 0 0 10 0.1 00:01 init\"");
  // A missing lsof is no failure: the processes are still listed, with an empty array for the
  // ports.
  tools_.lsof = (tmp_.path() / "missing").string();
  auto r = processes(tools_, ::getpid());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["processes"][0]["listens"], Json::array());
}

TEST(ProcfsTest, ReadsThisProcess) {
  const auto self = static_cast<std::int32_t>(::getpid());
  auto path = pathOf(self);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, std::filesystem::read_symlink("/proc/self/exe"));
  auto info = bsdInfo(self);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uid, ::geteuid());
  EXPECT_EQ(info->ppid, ::getppid());
  auto nowS = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  EXPECT_LE(info->start, nowS);
  // The window of an hour catches a start counted in another unit or from boot instead of from the
  // epoch.
  EXPECT_GT(info->start, nowS - 3600);
  EXPECT_GT(usage(self)->footprint, 0u);
  auto pids = allPids();
  // binary_search needs sorted input, so this relies on allPids giving its pids in ascending
  // order.
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), self));
  EXPECT_FALSE(pathOf(0));
  EXPECT_FALSE(bsdInfo(0x7ffffff0));
  EXPECT_EQ(userName(0), "root");
  // A uid without an account comes back as its decimal digits; 0x7ffffff0 is 2147483632.
  EXPECT_EQ(userName(0x7ffffff0), "2147483632");
}

}  // namespace
}  // namespace probe::helper
