/*
 * Checks the step that either completes a daemon's options or refuses them with a sentence naming
 * the wrong setting. A table drives most refusals: a row takes a small valid base, spoils it and
 * compares the text of the error. A second test passes accepted options through and looks at what
 * was trimmed, filled in or left alone, and a last one covers a refusal that comes from the STUN
 * server list. Since sentences are compared as text, both their wording and the order of the
 * checks are pinned here.
 */
#include "daemon/options.h"

#include <gtest/gtest.h>

#include <functional>

namespace dovand {
namespace {

// The queue lane rows below rely on this backend port being 8080.
Options Serving() {
  Options o;
  o.DataDir = "/tmp/d";
  o.BackendPort = 8080;
  return o;
}

// BackendPort stays untouched, because a client-only device that names one is refused.
Options ClientOnly() {
  Options o;
  o.DataDir = "/tmp/d";
  o.ClientOnly = true;
  return o;
}

// One row of the table. start is called anew for the row, so a change can't leak into the next
// one. An empty error marks a row whose sentence is compared only by its beginning.
struct Refusal {
  const char* what;
  std::function<void(Options&)> change;
  Options (*start)();
  std::string error;
};

// Where a row breaks two rules at once, the expected sentence shows which check comes first. The
// port rows also need fields wider than 16 bits: 65536 + 51820 must be reported as 117356, while a
// 16-bit value would wrap to 51820 and pass.
TEST(WithDefaults, RefusesEachWrongSettingWithItsSentence) {
  const Refusal cases[] = {
      {"no data directory", [](Options& o) { o.DataDir.clear(); }, Serving,
       "dovand: a data directory is required"},
      // A client-only device: the four contradictions, in their order.
      {"client-only backend",
       [](Options& o) {
         // The ingress port is a contradiction too, but the sentence names the backend, so the
         // backend is checked first.
         o.BackendPort = 80;
         o.IngressPorts = {22};
       },
       ClientOnly,
       "dovand: a client-only device publishes no service, so backend port 80 is a "
       "contradiction"},
      {"client-only ingress",
       [](Options& o) {
         // Two ports show how a list is printed, in brackets with a space between; the keeper port
         // set beside them must go unmentioned.
         o.IngressPorts = {22, 8080};
         o.KeeperPort = 9;
       },
       ClientOnly,
       "dovand: a client-only device exposes nothing, so ingress ports [22 8080] are a "
       "contradiction"},
      {"client-only keeper",
       [](Options& o) {
         // Both ports are contradictions here, and the keeper's is reported before the queue's.
         o.KeeperPort = 9;
         o.QueuePort = 7;
       },
       ClientOnly,
       "dovand: a client-only device hosts no book keeper, so -keeper-port 9 is a contradiction"},
      {"client-only queue", [](Options& o) { o.QueuePort = 7; }, ClientOnly,
       "dovand: a client-only device fronts no backend, so -queue-port 7 is a contradiction"},
      // Port ranges: compared unsigned, so negatives fail too.
      {"backend 0", [](Options& o) { o.BackendPort = 0; }, Serving,
       "dovand: 0 is not the TCP port the local Wendle listens on"},
      {"backend 65536", [](Options& o) { o.BackendPort = 65536; }, Serving,
       "dovand: 65536 is not the TCP port the local Wendle listens on"},
      {"backend -1", [](Options& o) { o.BackendPort = -1; }, Serving,
       "dovand: -1 is not the TCP port the local Wendle listens on"},
      {"keeper port", [](Options& o) { o.KeeperPort = 70000; }, Serving,
       "dovand: 70000 is not a TCP port a book keeper answers on"},
      {"front door port", [](Options& o) { o.FrontDoorPort = -3; }, Serving,
       "dovand: -3 is not a TCP port the front door can bind"},
      {"listen port", [](Options& o) { o.ListenPort = 65536 + 51820; }, Serving,
       "dovand: 117356 is not a UDP port the home port can bind"},
      {"LAN door port", [](Options& o) { o.LANDoorPort = -1; }, Serving,
       "dovand: -1 is not a TCP port the LAN door can bind"},
      {"ingress port",
       [](Options& o) {
         // 22 is fine and 65536 is not, so the check has to go past the first entry and name the
         // one that fails.
         o.IngressPorts = {22, 65536};
       },
       Serving, "dovand: 65536 is not a TCP port to expose to peers"},
      // The keeper pair.
      {"keeper port alone", [](Options& o) { o.KeeperPort = 9000; }, Serving,
       "dovand: -keeper-port 9000 names where a book keeper answers but not which; -keeper-url "
       "is required with it"},
      {"keeper url alone", [](Options& o) { o.KeeperURL = " https://k.example/ "; }, Serving,
       "dovand: -keeper-url https://k.example names a book keeper this station does not host; "
       "-keeper-port is required with it"},
      {"keeper url scheme",
       [](Options& o) {
         // The port is set as well, so the pair is complete and the scheme is what gets refused.
         o.KeeperPort = 9000;
         o.KeeperURL = "ftp://k.example";
       },
       Serving,
       "dovand: -keeper-url \"ftp://k.example\" is not an http(s) address a member can compare "
       "with its own keeper's"},
      // The queue lane.
      {"queue port range", [](Options& o) { o.QueuePort = 65536; }, Serving,
       "dovand: 65536 is not a TCP port a queue lane can reach"},
      {"prefixes without a port",
       [](Options& o) {
         // Valid prefixes, so the missing port is the one thing wrong.
         o.QueuePrefixes = {"/jobs", "/q"};
       },
       Serving,
       "dovand: -queue-prefix [/jobs /q] names paths for a queue lane with no -queue-port"},
      {"port without prefixes", [](Options& o) { o.QueuePort = 7000; }, Serving,
       "dovand: -queue-port 7000 routes nothing; -queue-prefix is required with it"},
      {"queue on the backend",
       [](Options& o) {
         // 8080 is the backend port that Serving sets. The prefix is needed to get past the rule
         // that a queue port must have one.
         o.QueuePort = 8080;
         o.QueuePrefixes = {"/jobs"};
       },
       Serving,
       "dovand: -queue-port 8080 is this daemon's own -backend-port; the queue lane reaches "
       "another process's loopback port"},
      {"queue on the LAN door",
       [](Options& o) {
         // 7000 differs from the backend's 8080, which leaves the LAN door as the clash.
         o.QueuePort = 7000;
         o.LANDoorPort = 7000;
         o.QueuePrefixes = {"/jobs"};
       },
       Serving,
       "dovand: -queue-port 7000 is this daemon's own -lan-door-port; the queue lane reaches "
       "another process's loopback port"},
      {"queue on an ingress port that is also the front door",
       [](Options& o) {
         // 7000 collides with two of the daemon's ports; the sentence must name the ingress port,
         // not the front door.
         o.QueuePort = 7000;
         o.FrontDoorPort = 7000;
         o.IngressPorts = {7000};
         o.QueuePrefixes = {"/jobs"};
       },
       Serving,
       "dovand: -queue-port 7000 is this daemon's own -ingress-port; the queue lane reaches "
       "another process's loopback port"},
      {"bad prefix",
       [](Options& o) {
         // The first prefix passes, so the sentence has to quote the second.
         o.QueuePort = 7000;
         o.QueuePrefixes = {"/ok", "jobs"};
       },
       Serving, "dovand: -queue-prefix: queue lane prefix \"jobs\" does not start with /"},
      // The addresses.
      {"announce endpoint", [](Options& o) { o.AnnounceEndpoint = "host.example:51820"; }, Serving,
       ""},
  };
  // An accepted row ends the whole test through the ASSERT, since there would be no error to read;
  // a wrong sentence is noted and the loop goes on.
  for (const auto& c : cases) {
    Options o = c.start();
    c.change(o);
    auto r = WithDefaults(o);
    ASSERT_FALSE(r) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    } else {
      // What follows the last colon is the reason for the failed parse, which is left open here.
      EXPECT_TRUE(r.error().text().starts_with(
          "dovand: -announce-endpoint \"host.example:51820\" is not a literal ip:port peers can "
          "dial: "))
          << r.error().text();
    }
  }
}

TEST(WithDefaults, CompletesWhatItAccepts) {
  Options o = Serving();
  o.KeeperPort = 9000;
  // Blanks at both ends go first, then the whole run of slashes, not just one.
  o.KeeperURL = "  https://keeper.example///  ";
  o.QueuePort = 7000;
  o.QueuePrefixes = {"/jobs/", "/a/b//"};
  o.AccountWorkerURL = "https://w.example/";
  o.AccountsURL = "https://acc.example//";
  // An IPv6 literal needs its brackets to keep the port apart from the address.
  o.AnnounceEndpoint = "[2001:db8::1]:51820";
  // Replaces the 8080 from Serving with the highest port there is.
  o.BackendPort = 65535;
  auto r = WithDefaults(o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->KeeperURL, "https://keeper.example");
  EXPECT_EQ(r->QueuePrefixes, (std::vector<std::string>{"/jobs", "/a/b"}));
  EXPECT_EQ(r->AccountWorkerURL, "https://w.example");
  EXPECT_EQ(r->AccountsURL, "https://acc.example");
  // Built from the data directory, /tmp/d, because no socket path was given.
  EXPECT_EQ(r->SocketPath, "/tmp/d/coravel.sock");
  EXPECT_EQ(r->LinkAddr, "127.0.0.1");
  EXPECT_EQ(r->BaseURL, kDefaultGitHubBaseURL);
  EXPECT_EQ(r->DeviceName, Hostname());
  // No logger was set, so a callable one must have been filled in.
  EXPECT_TRUE(static_cast<bool>(r->Logger));

  // A client-only device with none of the four set passes; given values stay.
  Options c = ClientOnly();
  c.SocketPath = "/run/x.sock";
  c.LinkAddr = "10.0.0.1";
  c.DeviceName = "laptop";
  r = WithDefaults(c);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->SocketPath, "/run/x.sock");
  EXPECT_EQ(r->LinkAddr, "10.0.0.1");
  EXPECT_EQ(r->DeviceName, "laptop");
  EXPECT_EQ(r->AccountsURL, kDefaultAccountsURL);

  // Port edges.
  for (int64_t p : {1, 65535}) {
    // One round puts 1 and the other 65535 in several port fields at once.
    Options s = Serving();
    s.BackendPort = p;
    s.ListenPort = p;
    s.LANDoorPort = p;
    // The front door is given 0 in the first round, which it accepts although the backend port
    // refuses it.
    s.FrontDoorPort = p == 1 ? 0 : p;
    EXPECT_TRUE(WithDefaults(s)) << p;
  }
}

// The refusal must carry the same prefix as the others; the rest of its text is not pinned.
TEST(WithDefaults, ThreadsTheStunCheckThrough) {
  Options o = Serving();
  o.STUNServers = {""};
  auto r = WithDefaults(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("dovand: ")) << r.error().text();
}

}  // namespace
}  // namespace dovand
