// The network path's fingerprint and the watch that rebinds on a change.
#include "daemon/path_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "daemon/daemon.h"

namespace dovand {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass only literals that parse.
base::IPAddr IP(const char* s) { return *base::IPAddr::Parse(s); }

// The defaults describe an ordinary interface that is up, the kind whose addresses can count.
platform::Interface Iface(std::string name, std::vector<base::IPAddr> addrs, bool up = true,
                          bool loopback = false, bool p2p = false) {
  platform::Interface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  i.point_to_point = p2p;
  i.addrs = std::move(addrs);
  return i;
}

TEST(PathFingerprint, CountsOnlyUsableAddressesAndIPv6ByItsSlash64) {
  std::vector<platform::Interface> ifaces = {
      Iface("en0", {IP("192.168.1.20"), IP("2001:db8:1:2::10"), IP("2001:db8:1:2::11"),
                    IP("fe80::1"), IP("100.64.3.4"), IP("::ffff:10.0.0.5")}),
      Iface("en0", {IP("192.168.1.20")}),  // reported twice: counts once
      Iface("lo", {IP("127.0.0.1"), IP("::1")}, true, true),
      Iface("utun0", {IP("10.8.0.2")}, true, false, true),
      Iface("en1", {IP("192.168.9.9")}, false),
  };
  EXPECT_EQ(PathFingerprint(ifaces), "en0=10.0.0.5,en0=192.168.1.20,en0=2001:db8:1:2::/64");
  // A new address in the same /64 is no change; a new /64 is.
  ifaces[0].addrs.push_back(IP("2001:db8:1:2::99"));
  EXPECT_EQ(PathFingerprint(ifaces), "en0=10.0.0.5,en0=192.168.1.20,en0=2001:db8:1:2::/64");
  ifaces[0].addrs.push_back(IP("2001:db8:1:3::1"));
  EXPECT_EQ(PathFingerprint(ifaces),
            "en0=10.0.0.5,en0=192.168.1.20,en0=2001:db8:1:2::/64,en0=2001:db8:1:3::/64");
  EXPECT_EQ(PathFingerprint({Iface("en0", {IP("100.100.1.1")})}), "");
}

TEST(PathWatch, OnlyAChangeBetweenKnownPathsRebinds) {
  char tmpl[] = "/tmp/pw-XXXXXX";
  // mkdtemp writes the final name into tmpl itself, hence an array and not a pointer to a literal.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  base::ManualClock clock;
  std::mutex mu;
  std::vector<std::string> lines;
  Options o;
  o.DataDir = std::string(tmpl) + "/data";
  o.BackendPort = 8080;
  o.PathWatch = 3s;
  // The daemon may log from its own threads while the test runs, so the lines are kept under a
  // mutex.
  o.Logger = [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  // What the path reads at start and on each tick.
  const std::vector<std::string> readings = {
      "", "en0=1.2.3.4", "", "en0=1.2.3.4", "en0=5.6.7.8", "en0=5.6.7.8"};
  // Counts the readings taken; the test thread polls it to see that a tick has been handled.
  std::atomic<size_t> at{0};
  auto d = Daemon::New(o, Seams{.clock = &clock});
  ASSERT_TRUE(d);
  (*d)->setPathRead([&] {
    size_t i = at.fetch_add(1);
    // Reads past the end repeat the last path, so they can't look like another change.
    return readings[std::min(i, readings.size() - 1)];
  });
  ASSERT_TRUE((*d)->Start());
  // Starts at 1 because reading 0 is taken at start, not on a tick.
  for (size_t tick = 1; tick < readings.size(); ++tick) {
    // The watch must be waiting on the clock before it moves, or the step could pass before its
    // timer is set.
    ASSERT_TRUE(clock.AwaitBlocked(1));
    clock.Advance(3s);
    // Gives the reading up to about two seconds of real time: after tick 1 the count must reach 2.
    for (int i = 0; i < 2000 && at.load() <= tick; ++i) std::this_thread::sleep_for(1ms);
  }
  // The watch waits again only once it is done with the last reading, so a line from it would
  // already be logged.
  ASSERT_TRUE(clock.AwaitBlocked(1));
  ASSERT_TRUE((*d)->Close());
  std::vector<std::string> changed;
  // Reads without the mutex, which relies on nothing being logged after Close.
  for (const auto& l : lines) {
    if (l.starts_with("dovand: path changed")) changed.push_back(l);
  }
  EXPECT_EQ(changed, std::vector<std::string>{
                         "dovand: path changed: en0=1.2.3.4 -> en0=5.6.7.8; rebinding"});
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace dovand
