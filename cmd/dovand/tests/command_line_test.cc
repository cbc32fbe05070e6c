/*
 * Feeds argument lists to ParseCommandLine inside the test process and checks the options, the
 * refusal text, the help text and the stop-drain timing that come back. Parse gathers the result
 * and whatever the parser prints, and the tests read both. Two pieces of state outlive a call: the
 * environment variables, which the first test sets and unsets around its parse, and the drain
 * window, which ApplyStopDrain changes and its test sets back to the default. How the process
 * turns these results into exit codes is not covered here.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/flags.h"
#include "cmd/dovand/entry.h"
#include "drain/drain.h"

namespace dovand::cmd {
namespace {

using namespace std::chrono_literals;

// The parser's result together with the text it printed through its output callback, so that a
// test can check that nothing was printed.
struct Parsed {
  base::Result<CommandLine> r;
  std::string out;
};

Parsed Parse(std::vector<std::string> args) {
  // The result starts as an error so that the struct can be built before the callback that
  // captures it; the next statement replaces it.
  Parsed p{base::Failf("unset"), ""};
  p.r = ParseCommandLine(args, [&p](std::string_view s) { p.out += s; });
  return p;
}

TEST(CommandLine, FillsTheOptionsFromFlagsAndEnvironment) {
  ::setenv("CORAVEL_GITHUB_URL", "http://127.0.0.1:9/gh", 1);
  ::setenv("CORAVEL_ACCOUNTS_URL", "http://127.0.0.1:9/acc/", 1);
  ::setenv("CORAVEL_HTTPS_ZONE", "zone.example", 1);
  // Mixes the accepted spellings on purpose: one dash or two, and the value after "=" or as the
  // next argument. -ingress-port appears twice to show that a repeated flag collects its values in
  // order.
  auto p = Parse({"-data-dir", "/tmp/x", "--backend-port=8080", "-ingress-port", "22",
                  "-ingress-port=8080", "-deny-peer", "  dev-aaaaaaaaaaaa \t", "-fence-peer=dev-b",
                  "-stun-server", "127.0.0.1:3478", "-poll-interval", "5s", "-no-portmap",
                  "-queue-port", "7000", "-queue-prefix", "/jobs/"});
  ::unsetenv("CORAVEL_GITHUB_URL");
  ::unsetenv("CORAVEL_ACCOUNTS_URL");
  ::unsetenv("CORAVEL_HTTPS_ZONE");
  ASSERT_TRUE(p.r) << p.r.error().text();
  const Options& o = p.r->opts;
  EXPECT_EQ(o.DataDir, "/tmp/x");
  EXPECT_EQ(o.BackendPort, 8080);
  EXPECT_EQ(o.IngressPorts, (std::vector<int64_t>{22, 8080}));
  // The blanks and the tab around the device id are trimmed before it is stored.
  EXPECT_EQ(o.DeniedPeers, std::vector<std::string>{"dev-aaaaaaaaaaaa"});
  EXPECT_EQ(o.FencedPeers, std::vector<std::string>{"dev-b"});
  EXPECT_EQ(o.STUNServers, std::vector<std::string>{"127.0.0.1:3478"});
  // One -poll-interval sets both the idle and the active interval; the watched one stays zero.
  EXPECT_EQ(o.IdleInterval, 5s);
  EXPECT_EQ(o.ActiveInterval, 5s);
  EXPECT_EQ(o.WatchedInterval, base::Duration{});
  EXPECT_FALSE(o.Portmap);
  // The trailing slash is dropped, "/jobs/" becoming "/jobs"; the accounts URL from the
  // environment loses its slash in the same way.
  EXPECT_EQ(o.QueuePrefixes, std::vector<std::string>{"/jobs"});
  EXPECT_EQ(o.FrontDoorPort, 3737);
  EXPECT_EQ(o.PathWatch, kPathWatchInterval);
  EXPECT_EQ(o.BaseURL, "http://127.0.0.1:9/gh");
  EXPECT_EQ(o.AccountsURL, "http://127.0.0.1:9/acc");
  EXPECT_EQ(o.HTTPSZone, "zone.example");
  // No -socket was given, so the path is derived from the data directory.
  EXPECT_EQ(o.SocketPath, "/tmp/x/coravel.sock");
  EXPECT_FALSE(p.r->proc.exitOnStdinEOF);
  EXPECT_TRUE(p.out.empty());

  // A second parse without the flags shows that nothing carries over from the first: port mapping
  // is on again and the interval is back to zero.
  p = Parse({"-data-dir", "/tmp/x", "-backend-port", "1"});
  ASSERT_TRUE(p.r);
  EXPECT_TRUE(p.r->opts.Portmap);
  EXPECT_EQ(p.r->opts.IdleInterval, base::Duration{});
}

TEST(CommandLine, RefusesBadValuesAsTheyAreParsed) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-ingress-port", "0"},
       "invalid value \"0\" for flag -ingress-port: \"0\" is not a TCP port"},
      {{"-ingress-port", "70000"},
       "invalid value \"70000\" for flag -ingress-port: \"70000\" is not a TCP port"},
      {{"-ingress-port", "ssh"},
       "invalid value \"ssh\" for flag -ingress-port: \"ssh\" is not a TCP port"},
      {{"-deny-peer", "   "},
       "invalid value \"   \" for flag -deny-peer: -deny-peer needs a device id"},
      {{"-fence-peer="}, "invalid value \"\" for flag -fence-peer: -fence-peer needs a device id"},
      {{"-stun-server="},
       "invalid value \"\" for flag -stun-server: a STUN server is an address, not an empty "
       "string"},
      {{"-poll-interval", "5"}, "invalid value \"5\" for flag -poll-interval: parse error"},
      {{"-data-dir", "/x", "stray"}, "\"stray\" is not an argument this command takes"},
      {{"-version", "stray"}, "\"stray\" is not an argument this command takes"},
      {{"-backend-port", "1"},
       "-data-dir is required: there is no directory this process may claim for itself"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    ASSERT_FALSE(p.r) << c.error;
    // The full text is compared, since the process prints it to the user as it stands.
    EXPECT_EQ(p.r.error().text(), c.error);
  }
  // -version wins over every check but the parse itself.
  auto p = Parse({"-version"});
  ASSERT_FALSE(p.r);
  EXPECT_TRUE(base::Is(p.r.error(), ErrVersion));
  p = Parse({"-data-dir", "/x", "-version"});
  EXPECT_TRUE(!p.r && base::Is(p.r.error(), ErrVersion));
}

TEST(CommandLine, HelpListsTheFlagsSortedByName) {
  auto p = Parse({"-help"});
  ASSERT_FALSE(p.r);
  EXPECT_TRUE(base::Is(p.r.error(), base::ErrFlagHelp));
  ASSERT_TRUE(p.out.starts_with("Usage of dovand:\n  -announce-endpoint string\n")) << p.out;
  // Each flag's entry must lie beyond the one before it, which proves the sorting as well as the
  // presence. Entries that end in a newline take no value, so no type word follows their name.
  size_t last = 0;
  for (const char* flag :
       {"-backend-port int",    "-client-only\n",       "-data-dir string",
        "-deny-peer value",     "-device-name string",  "-exit-on-stdin-eof\n",
        "-fence-peer value",    "-front-door-port int", "-ingress-port value",
        "-keeper-port int",     "-keeper-url string",   "-lan-door-port int",
        "-listen-port int",     "-no-portmap\n",        "-poll-interval duration",
        "-queue-port int",      "-queue-prefix value",  "-socket string",
        "-stop-drain duration", "-stun-server value",   "-version\n"}) {
    size_t at = p.out.find(std::string("  ") + flag);
    ASSERT_NE(at, std::string::npos) << flag;
    EXPECT_GT(at, last) << flag;
    last = at;
  }
  EXPECT_NE(p.out.find("opens one by name; 0 disables (default 3737)\n"), std::string::npos);
}

TEST(CommandLine, StopDrainSetsTheWindowAndTheBudget) {
  // Zero selects the default window instead of an empty one. The budget is the window plus 500ms:
  // 4.5s gives 5s here, and 10s gives 10.5s below.
  auto p = Parse({"-data-dir", "/x", "-backend-port", "1", "-stop-drain", "0"});
  ASSERT_TRUE(p.r);
  ApplyStopDrain(p.r->proc);
  EXPECT_EQ(drain::Window(), 4500ms);
  EXPECT_EQ(drain::Budget(), 5s);

  p = Parse({"-data-dir", "/x", "-backend-port", "1", "-stop-drain", "10s", "-exit-on-stdin-eof"});
  ASSERT_TRUE(p.r);
  EXPECT_TRUE(p.r->proc.exitOnStdinEOF);
  ApplyStopDrain(p.r->proc);
  EXPECT_EQ(drain::Budget(), 10500ms);
  // The window belongs to the whole process, so it is put back for tests that run later.
  drain::SetWindow(drain::kDefaultWindow);
}

TEST(CommandLine, TheBuildLabelIsTheStampOrSaysThereIsNone) {
  std::string label = BuildLabel();
  EXPECT_FALSE(label.empty());
  if (label != "(unstamped)") {
    EXPECT_EQ(label.find_first_not_of("0123456789abcdefABCDEFghijklmnopqrstuvwxyz._+-"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace dovand::cmd
