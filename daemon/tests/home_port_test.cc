/*
 * Checks how a UDP home port is chosen, remembered on disk and opened. The system's ephemeral
 * range tells which ports to avoid, the plan names a port and where it came from, and OpenEngine
 * tries that port or a list of candidates before it settles for port 0. Random draws, the engine
 * and the time are passed in, so those steps run without binding anything; only the last test uses
 * real sockets. Each test makes its own directory or sockets, so their order does not matter.
 */
#include "daemon/home_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

namespace dovand {
namespace {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  // mkdtemp puts the final name into the array, which is why it is not a constant.
  ScratchDir() {
    char tmpl[] = "/tmp/home-port-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Runs on an early return from a failed ASSERT as well, so no directory is left behind.
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(path_ / name) << text;
  }

 private:
  fs::path path_;
};

TEST(HomePort, CandidatesLieOutsideTheEphemeralRange) {
  // A fixed seed repeats the same draws in each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  // The contract of a draw: given a total, return a number from 0 to total - 1.
  auto pick = [&rng](uint64_t total) {
    return std::uniform_int_distribution<uint64_t>(0, total - 1)(rng);
  };
  for (int round = 0; round < 50; ++round) {
    auto ports = FirstPortCandidates(10000, 20000, 8, pick);
    ASSERT_EQ(ports.size(), 8u);
    // A set drops duplicates, so a size of 8 means no port was offered twice.
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 8u);
    for (int p : ports) {
      EXPECT_TRUE((p >= 1024 && p <= 9999) || (p >= 20001 && p <= 65535)) << p;
    }
  }
  // The default range leaves 1024-49151; the edges of the draw map there.
  auto lowest = FirstPortCandidates(49152, 65535, 1, [](uint64_t) { return 0; });
  // 1024 to 49151 is 48128 ports: draw 0 gives 1024 and draw 48127 gives 49151.
  auto highest = FirstPortCandidates(49152, 65535, 1, [](uint64_t t) { return t - 1; });
  EXPECT_EQ(lowest, std::vector<int>{1024});
  EXPECT_EQ(highest, std::vector<int>{49151});
  // No room: no candidates; fewer ports than asked for: all of them.
  EXPECT_TRUE(FirstPortCandidates(1024, 65535, 8, pick).empty());
  // Only 1024, 1025 and 1026 lie below the range and none above it, hence 3.
  EXPECT_EQ(FirstPortCandidates(1027, 65535, 8, pick).size(), 3u);
}

TEST(HomePort, AnInsaneSystemRangeFallsBackToTheIANAOne) {
  using R = std::optional<std::pair<uint32_t, uint32_t>>;
  const std::pair<uint32_t, uint32_t> iana{49152, 65535};
  // A usable range is returned unchanged. The next ones fail for a zero start, an end before the
  // start, an end above 65535, and no range at all.
  EXPECT_EQ(EphemeralRange(R{{10000, 20000}}), (std::pair<uint32_t, uint32_t>{10000, 20000}));
  EXPECT_EQ(EphemeralRange(R{{0, 20000}}), iana);
  EXPECT_EQ(EphemeralRange(R{{30000, 20000}}), iana);
  EXPECT_EQ(EphemeralRange(R{{30000, 70000}}), iana);
  EXPECT_EQ(EphemeralRange(std::nullopt), iana);
  auto read = OSEphemeralRange();  // this machine's, read from /proc
  ASSERT_TRUE(read.has_value());
  // Checks no exact numbers, since they depend on the machine's settings.
  EXPECT_GT(read->first, 0u);
}

TEST(HomePort, ThePlanTakesPinnedThenRememberedThenFirst) {
  ScratchDir dir;
  EXPECT_EQ(HomePortPlan(0, dir.path()).source, "first");
  // 0 and 65536 lie just outside the valid ports; the others hold no number. Each counts as
  // nothing remembered, not as an error.
  for (const char* bad : {"0", "65536", "abc", "", " \n"}) {
    dir.Write("listen-port", bad);
    auto plan = HomePortPlan(0, dir.path());
    EXPECT_EQ(plan.source, "first") << bad;
    EXPECT_EQ(plan.port, 0) << bad;
  }
  ASSERT_TRUE(RememberListenPort(dir.path(), 41641));
  // The temporary file must not outlive a successful save.
  EXPECT_FALSE(fs::exists(dir.path() / "listen-port.tmp"));
  EXPECT_EQ(fs::status(dir.path() / "listen-port").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  auto plan = HomePortPlan(0, dir.path());
  EXPECT_EQ(plan.port, 41641);
  EXPECT_EQ(plan.source, "remembered");
  // 41641 is still on disk, so this shows that a pinned port wins over a remembered one.
  plan = HomePortPlan(51820, dir.path());
  EXPECT_EQ(plan.port, 51820);
  EXPECT_EQ(plan.source, "pinned");
  auto st = RememberListenPort(dir.path(), 70000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "dovand: 70000 is not a port to remember");
}

// An engine stand-in: binds nothing, refuses the ports it is told are taken.
struct FakeEngine {
  int port;
};

TEST(HomePort, OpenEngineFallsBackAndSaysWhy) {
  std::set<int> taken = {4000, 5000, 5001, 5002, 5003, 5004, 5005, 5006, 5007};
  std::vector<int> tried;
  // Records each attempt, so the order of tries can be checked. Port 0 asks for any free port, and
  // 33333 plays the one the system would hand out.
  auto make = [&](int port) -> base::Result<std::shared_ptr<FakeEngine>> {
    tried.push_back(port);
    if (taken.count(port)) return base::Failf("listen udp :{}: address already in use", port);
    return std::make_shared<FakeEngine>(FakeEngine{port == 0 ? 33333 : port});
  };
  auto bound = [](const FakeEngine& e) { return e.port; };
  std::vector<std::string> logs;
  auto logf = [&](std::string_view l) { logs.emplace_back(l); };
  const base::WallTime now = base::WallTime{} + std::chrono::hours(1);

  // A pinned port that is taken: a fallback port, asking for it again.
  auto o = OpenEngine<FakeEngine>(4000, "pinned", nullptr, make, bound, now, logf);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->engine->port, 33333);
  // Home keeps the wanted port while the engine runs on 33333; that difference is what allows
  // asking for 4000 again.
  EXPECT_EQ(o->state.Home, 4000);
  EXPECT_EQ(o->state.Source, "fallback");
  EXPECT_EQ(o->state.HomeSource, "pinned");
  EXPECT_EQ(o->state.Since, now);
  EXPECT_EQ(o->state.Reason, "listen udp :4000: address already in use");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            "dovand: the home UDP port 4000 (pinned) could not be bound (listen udp :4000: "
            "address already in use); running on a fallback port and asking for 4000 again");

  // "first" with every candidate taken: any port, which becomes home.
  tried.clear();
  auto candidates = [] { return std::vector<int>{5000, 5001, 5002, 5003, 5004, 5005, 5006, 5007}; };
  o = OpenEngine<FakeEngine>(0, "first", candidates, make, bound, now, logf);
  ASSERT_TRUE(o);
  // Eight candidates and then port 0 make nine attempts.
  EXPECT_EQ(tried.size(), 9u);
  EXPECT_EQ(tried.back(), 0);
  EXPECT_EQ(o->state.Home, 33333);
  // With no earlier home to miss, the port obtained is the home and the source stays "first", not
  // "fallback".
  EXPECT_EQ(o->state.Source, "first");

  // Nothing binds: every failure comes back joined.
  taken.insert(0);
  auto none = [&](int port) -> base::Result<std::shared_ptr<FakeEngine>> {
    return base::Failf("port {} refused", port);
  };
  o = OpenEngine<FakeEngine>(4000, "remembered", nullptr, none, bound, now, logf);
  ASSERT_FALSE(o);
  // Two attempts, the home port and then 0, joined in that order with a newline between them.
  EXPECT_EQ(o.error().text(), "port 4000 refused\nport 0 refused");
}

// A UDP socket holding a port on one family only.
int Hold(int family, int port) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Without this option an IPv6 wildcard socket may take the IPv4 port as well, and the test would
  // no longer hold one family only.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // Zeroed, so the address left unset below is the wildcard of either family.
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel for the port, which is the only way to learn it after binding to 0.
int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

TEST(HomePort, APortHeldOnEitherFamilyIsNotFree) {
  int v4 = Hold(AF_INET, 0);
  ASSERT_GE(v4, 0);
  int port = BoundPort(v4);
  EXPECT_FALSE(UDPPortFree(port));
  ::close(v4);
  EXPECT_TRUE(UDPPortFree(port)) << "our own IPv6 probe must not collide with the IPv4 one";

  int v6 = Hold(AF_INET6, 0);
  // Skips only the rest: the IPv4 half has already been checked.
  if (v6 < 0) GTEST_SKIP() << "no IPv6 here";
  port = BoundPort(v6);
  // The result is kept so the socket can be closed before the final probe, which needs the port
  // released.
  auto st = UDPPortFree(port);
  EXPECT_FALSE(st);
  ::close(v6);
  EXPECT_TRUE(UDPPortFree(port));
}

}  // namespace
}  // namespace dovand
