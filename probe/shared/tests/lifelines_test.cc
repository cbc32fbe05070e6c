// Signals, lifelines and what ending a process would break.
#include "probe/shared/policy.h"

#include <csignal>
#include <set>

#include <gtest/gtest.h>

namespace probe {
namespace {

template <class T>
std::string refusal(const base::Result<T>& r) {
  if (r) return "<not refused>";
  const Refused* refused = base::As<Refused>(r.error());
  return refused ? refused->why : "<other error: " + r.error().text() + ">";
}

TEST(SignalsTest, FourSignalsWithThisSystemsNumbers) {
  ASSERT_EQ(Policy::kSignals.size(), 4u);
  EXPECT_EQ(Policy::kSignals[0].name, "TERM");
  EXPECT_EQ(Policy::kSignals[0].number, SIGTERM);
  EXPECT_EQ(Policy::kSignals[1].name, "INT");
  EXPECT_EQ(Policy::kSignals[1].number, SIGINT);
  EXPECT_EQ(Policy::kSignals[2].name, "HUP");
  EXPECT_EQ(Policy::kSignals[2].number, SIGHUP);
  EXPECT_EQ(Policy::kSignals[3].name, "KILL");
  EXPECT_EQ(Policy::kSignals[3].number, SIGKILL);
}

TEST(SignalTargetTest, ReadsPidSignalAndStart) {
  auto term = Policy::signalTarget("4242:TERM");
  ASSERT_TRUE(term);
  EXPECT_EQ(term->pid, 4242);
  EXPECT_EQ(term->signal, SIGTERM);
  EXPECT_EQ(term->name, "TERM");
  EXPECT_EQ(term->start, std::nullopt);

  auto kill = Policy::signalTarget("4242:KILL:1766236032");
  ASSERT_TRUE(kill);
  EXPECT_EQ(kill->signal, SIGKILL);
  EXPECT_EQ(kill->name, "KILL");
  EXPECT_EQ(kill->start, 1766236032);

  // No lower bound on the pid here: wouldBreak refuses these afterwards.
  EXPECT_EQ(Policy::signalTarget("0:TERM")->pid, 0);
  EXPECT_EQ(Policy::signalTarget("1:KILL")->pid, 1);
  EXPECT_EQ(Policy::signalTarget("007:HUP")->pid, 7);
  EXPECT_EQ(Policy::signalTarget("2147483647:INT:9223372036854775807")->start, 9223372036854775807);
}

TEST(SignalTargetTest, RefusalsInTheirOrder) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"4242", "signal takes <pid>:<TERM|INT|HUP|KILL>[:<start>], not \"4242\""},
      {"4242:TERM:1:2", "signal takes <pid>:<TERM|INT|HUP|KILL>[:<start>], not \"4242:TERM:1:2\""},
      {"", "signal takes <pid>:<TERM|INT|HUP|KILL>[:<start>], not \"\""},
      {"4242:term", "not a signal here: \"term\" — only HUP, INT, KILL, TERM"},
      {"4242:SIGTERM", "not a signal here: \"SIGTERM\" — only HUP, INT, KILL, TERM"},
      {"4242:", "not a signal here: \"\" — only HUP, INT, KILL, TERM"},
      {":TERM", "not a pid: \"\""},
      {"x1:TERM", "not a pid: \"x1\""},
      {"-1:TERM", "not a pid: \"-1\""},
      {"2147483648:TERM", "not a pid: \"2147483648\""},
      {"x:nope", "not a pid: \"x\""},  // the pid is checked before the signal
      {"4242:TERM:", "not a start time: \"\""},
      {"4242:TERM:-5", "not a start time: \"-5\""},
      {"4242:TERM:9223372036854775808", "not a start time: \"9223372036854775808\""},
      {"4242:nope:x", "not a signal here: \"nope\" — only HUP, INT, KILL, TERM"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(Policy::signalTarget(c.text)), c.want);
}

TEST(LifelinesTest, TablesHoldDistinctNames) {
  std::set<std::string_view> names;
  for (const auto& l : Policy::kLifelines) names.insert(l.name);
  for (const auto& l : Policy::kLinuxLifelines) names.insert(l.name);
  EXPECT_EQ(names.size(), Policy::kLifelines.size() + Policy::kLinuxLifelines.size());
  EXPECT_EQ(Policy::kLifelines.size(), 21u);
}

constexpr std::int32_t kSelf = 777;
const SystemAccounts kMac{SystemAccounts::kMacSystemUidMax};
const SystemAccounts kLinux{999};

Policy::ProcessFacts facts(std::int32_t pid, std::optional<std::string> path, std::uint32_t uid,
                           std::string name = "") {
  return {pid, std::move(path), uid, std::move(name)};
}

struct BreakCase {
  const char* what;
  Policy::ProcessFacts process;
  std::optional<std::string> want;
};

void expectAll(const std::vector<BreakCase>& cases, const SystemAccounts& accounts) {
  for (const BreakCase& c : cases) {
    EXPECT_EQ(Policy::wouldBreak(c.process, kSelf, accounts), c.want) << c.what;
  }
}

TEST(WouldBreakTest, MacRulesInOrder) {
  const std::string service =
      ", macOS's own service run by {}: ending it can stop the Mac or a part the person relies on, "
      "and macOS restarts what it needs by itself";
  auto serviceOf = [&](std::string_view head, std::string_view owner) {
    std::string s(head);
    std::string tail = service;
    tail.replace(tail.find("{}"), 2, owner);
    return s + tail;
  };
  expectAll(
      {
          // 1. the kernel
          {"pid -1", facts(-1, "/usr/bin/x", 501), "pid -1 is the kernel: the Mac stops"},
          {"pid 0", facts(0, std::nullopt, 0), "pid 0 is the kernel: the Mac stops"},
          // 2. launchd, whatever the path
          {"pid 1", facts(1, "/Users/x/a.out", 501),
           "pid 1 is launchd, the first process: the Mac stops"},
          // 3. the probe itself, before its lifeline name
          {"self", facts(kSelf, "/Library/x/wendle-probe-daemon", 0), "777 is the probe itself"},
          // 4. lifelines by name, before the owner
          {"WindowServer", facts(312, "/System/Library/PrivateFrameworks/x/WindowServer", 88),
           "312 is WindowServer — it draws the screen: the person's session ends with it; the "
           "probe never ends it"},
          {"sshd anywhere", facts(900, "/usr/local/sbin/sshd", 501),
           "900 is sshd — remote login: the fleet reaches this Mac through it; the probe never "
           "ends it"},
          {"probe daemon elsewhere", facts(901, "/tmp/wendle-probe-daemon", 501),
           "901 is wendle-probe-daemon — the probe itself; the probe never ends it"},
          {"lifeline case matters", facts(902, "/Users/x/windowserver", 501), std::nullopt},
          // 5. a person's process
          {"person in libexec", facts(4242, "/usr/libexec/foo", 501), std::nullopt},
          {"person without path", facts(4243, std::nullopt, 501), std::nullopt},
          // 6. system extensions, named by their last component
          {"system extension",
           facts(55,
                 "/Library/SystemExtensions/AB12/com.example.vpn.systemextension/com.example.vpn",
                 0),
           "55 is com.example.vpn, a system extension macOS runs for root (a network, VPN or disk "
           "extension): ending it can cut the Mac off its network; the probe never ends it"},
          // 7. fseventsd, mds and mds_stores skip the macOS-folder rule
          {"mds of root", facts(60, "/System/Library/Frameworks/x/Support/mds", 0), std::nullopt},
          {"fseventsd of a system account", facts(61, "/System/Library/x/fseventsd", 88),
           std::nullopt},
          // 8. macOS's own folders
          {"libexec of root", facts(4242, "/usr/libexec/foo", 0),
           serviceOf("4242 is /usr/libexec/foo", "root")},
          {"libexec of 88", facts(4242, "/usr/libexec/foo", 88),
           serviceOf("4242 is /usr/libexec/foo", "system account 88")},
          {"Library/Apple", facts(70, "/Library/Apple/usr/bin/x", 499),
           serviceOf("70 is /Library/Apple/usr/bin/x", "system account 499")},
          {"/bin of root", facts(71, "/bin/sh", 0), serviceOf("71 is /bin/sh", "root")},
          {"folder needs its slash", facts(72, "/binx/sh", 0), std::nullopt},
          // 9. no program path
          {"root, empty path", facts(80, "", 0),
           "80 has no program path macOS will name, and runs as root: the probe ends only what it "
           "can name"},
          {"system account, no path", facts(81, std::nullopt, 200),
           "81 has no program path macOS will name, and runs as system account 200: the probe "
           "ends only what it can name"},
          // 10. anything else
          {"an app of root", facts(90, "/Applications/Some.app/Contents/MacOS/Some", 0),
           std::nullopt},
      },
      kMac);
}

TEST(WouldBreakTest, LinuxSystemAccountsAndFolders) {
  expectAll(
      {
          // A uid that macOS would call a person's is a system account here.
          {"uid 600 in /usr/bin", facts(100, "/usr/bin/sleep", 600),
           "100 is /usr/bin/sleep, macOS's own service run by system account 600: ending it can "
           "stop the Mac or a part the person relies on, and macOS restarts what it needs by "
           "itself"},
          {"nobody without path", facts(101, std::nullopt, 65534),
           "101 has no program path macOS will name, and runs as system account 65534: the probe "
           "ends only what it can name"},
          {"dynamic service user", facts(102, "/usr/lib/x/y", 61200),
           "102 is /usr/lib/x/y, macOS's own service run by system account 61200: ending it can "
           "stop the Mac or a part the person relies on, and macOS restarts what it needs by "
           "itself"},
          {"/usr/lib of root", facts(103, "/usr/lib/git-core/git", 0),
           "103 is /usr/lib/git-core/git, macOS's own service run by root: ending it can stop the "
           "Mac or a part the person relies on, and macOS restarts what it needs by itself"},
          {"/lib of root", facts(104, "/lib/x/daemon", 0),
           "104 is /lib/x/daemon, macOS's own service run by root: ending it can stop the Mac or a "
           "part the person relies on, and macOS restarts what it needs by itself"},
          {"/usr/libx is no system folder", facts(105, "/usr/libx/a", 0), std::nullopt},
          {"/usr/local of root", facts(106, "/usr/local/bin/tool", 0), std::nullopt},
          {"a person's /usr/lib program", facts(107, "/usr/lib/git-core/git", 1000), std::nullopt},
          {"a person's sleep", facts(108, "/usr/bin/sleep", 4242), std::nullopt},
      },
      kLinux);
}

TEST(WouldBreakTest, LinuxLifelinesWhoeverRunsThem) {
  expectAll(
      {
          {"journald", facts(200, "/usr/lib/systemd/systemd-journald", 0),
           "200 is systemd-journald — the system's own log; the probe never ends it"},
          {"user's systemd", facts(201, "/usr/lib/systemd/systemd", 1000),
           "201 is systemd — the service manager: every service is its child; the probe never "
           "ends it"},
          {"bus", facts(202, "/usr/bin/dbus-daemon", 102),
           "202 is dbus-daemon — the message bus between programs; the probe never ends it"},
          {"logind", facts(203, "/lib/systemd/systemd-logind", 0),
           "203 is systemd-logind — logins and sessions; the probe never ends it"},
          {"polkit", facts(204, "/usr/lib/polkit-1/polkitd", 997),
           "204 is polkitd — who may do what: the system's authorization; the probe never ends "
           "it"},
          // With no path the process's own name is what there is to go by.
          {"name without path", facts(205, std::nullopt, 0, "dbus-daemon"),
           "205 is dbus-daemon — the message bus between programs; the probe never ends it"},
          {"name cut to 15 bytes", facts(207, std::nullopt, 1000, "systemd-journal"),
           "207 is systemd-journald — the system's own log; the probe never ends it"},
          {"a path is not cut", facts(208, "/opt/x/systemd-journal", 1000), std::nullopt},
          {"a short name is not a prefix", facts(209, std::nullopt, 1000, "systemd-jour"),
           std::nullopt},
          // With a path, the path decides, not a name the process gave itself.
          {"renamed process", facts(206, "/home/a/bin/tool", 1000, "systemd"), std::nullopt},
      },
      kLinux);
}

TEST(WouldBreakTest, DefaultsToThisMachinesAccounts) {
  const std::uint32_t edge = SystemAccounts::thisSystem().systemUidMax;
  EXPECT_TRUE(Policy::wouldBreak(facts(300, "/usr/bin/sleep", edge), kSelf).has_value());
  if (edge < UINT32_MAX - 1) {
    const std::uint32_t person = std::max(edge + 1, 500u);
    if (!SystemAccounts::thisSystem().isSystem(person)) {
      EXPECT_EQ(Policy::wouldBreak(facts(300, "/usr/bin/sleep", person), kSelf), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace probe
