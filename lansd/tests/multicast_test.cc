// The advertiser and the browse on real multicast sockets. Every test first
// moves this process into a network namespace of its own (each test runs in
// its own process), so nothing is ever sent on the machine's interfaces;
// a second namespace on a veth pair plays the other host of a LAN.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lansd/advertise.h"
#include "lansd/browse.h"
#include "lansd/constants.h"
#include "lansd/socket.h"
#include "wireguard/tests/netns.h"

namespace lansd {
namespace {

using namespace std::chrono_literals;
using wireguard::testing::Netns;

class Multicast : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (auto st = wireguard::testing::EnterOwnNetns(); !st) GTEST_SKIP() << st.error().text();
    pid_ = std::to_string(::getpid());
  }
  void TearDown() override {
    cancel_();
    tasks_.Wait();
  }
  void Sh(const std::string& cmd) {
    std::string out;
    ASSERT_TRUE(shelltest::Run(cmd, &out)) << cmd << ": " << out;
  }
  std::optional<platform::Interface> Iface(const std::string& name) {
    auto all = platform::Interfaces();
    if (!all) return std::nullopt;
    for (auto& i : *all) {
      if (i.name == name) return i;
    }
    return std::nullopt;
  }

  std::string pid_;
  base::TaskGroup tasks_;
  std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context());
  const base::Context& ctx_ = run_.first;
  base::CancelFunc cancel_ = run_.second;
};

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

uint16_t AnswerCount(std::span<const uint8_t> msg) {
  return msg.size() < 12 ? 0 : static_cast<uint16_t>(msg[6] << 8 | msg[7]);
}

TEST_F(Multicast, ALoopbackOnlyHostAdvertisesAndHearsItself) {
  Sh("ip link set lo multicast on");
  // A listener of our own sees what goes over the group.
  auto listener = Socket::open(std::nullopt);
  ASSERT_TRUE(listener) << listener.error().text();
  ASSERT_EQ((*listener)->ifis().size(), 1u);
  EXPECT_EQ((*listener)->ifis()[0].name, "lo");

  ASSERT_TRUE(AdvertiseOn(ctx_, {"dev-1", 51820}, std::nullopt, tasks_));
  auto browser = BrowseOn(ctx_, std::nullopt, tasks_);
  ASSERT_TRUE(browser) << browser.error().text();
  EXPECT_TRUE(Eventually([&] { return !(*browser)->Sightings().empty(); }))
      << "the browse never heard its own host";
  EXPECT_EQ((*browser)->Sightings(), (SightingMap{{"dev-1", "127.0.0.1:51820"}}));
  EXPECT_FALSE((*browser)->Err());

  // The answer came from 127.0.0.1 and, toward a loopback querier, carries
  // no A record.
  std::vector<uint8_t> buf(kMaxMessage);
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i) {
    auto got = (*listener)->read(buf);
    ASSERT_TRUE(got);
    const std::span<const uint8_t> msg(buf.data(), got->size);
    if (got->size < 12 || (msg[2] & 0x80) == 0) continue;
    answered = true;
    EXPECT_EQ(got->source, base::IPAddr::V4(127, 0, 0, 1));
    EXPECT_EQ(AnswerCount(msg), 3);
  }
  EXPECT_TRUE(answered);
  (*listener)->Close();

  // The context's end stops the browse for good; what it heard stays until
  // it expires.
  cancel_();
  EXPECT_TRUE(Eventually([&] { return static_cast<bool>((*browser)->Err()); }));
  EXPECT_TRUE(base::Is((*browser)->Err(), ErrBrowseClosed));
  EXPECT_EQ((*browser)->Err().text(), "the browse was stopped by its context");
  EXPECT_EQ((*browser)->Sightings().size(), 1u);
  tasks_.Wait();  // every task ended with the context
}

TEST_F(Multicast, AQueryFromTheLANGetsOneAnswerASecondWithTheAddressTowardIt) {
  Netns other("lsq" + pid_);
  ASSERT_TRUE(other.ok()) << other.error();
  const std::string here = "lq" + pid_ + "a", there = "lq" + pid_ + "b";
  Sh("ip link add " + here + " type veth peer name " + there);
  Sh("ip link set " + there + " netns " + other.name());
  Sh("ip addr add 192.168.1.10/24 dev " + here + " && ip link set " + here + " up");
  Sh(other.Exec("ip addr add 192.168.1.20/24 dev " + there) + " && " +
     other.Exec("ip link set " + there + " up"));
  ASSERT_TRUE(AdvertiseOn(ctx_, {"dev-1", 51820}, std::nullopt, tasks_));

  struct Heard {
    std::chrono::steady_clock::time_point at;
    base::IPAddr source;
    uint16_t records;
    std::vector<Answer> answers;
  };
  std::vector<Heard> heard;
  std::vector<std::chrono::steady_clock::time_point> asked;
  std::string trouble;
  ASSERT_TRUE(other.Inside([&] {
    auto sock = Socket::open(std::nullopt);
    if (!sock) {
      trouble = sock.error().text();
      return;
    }
    auto query = buildQuery();
    std::atomic<bool> done{false};
    std::thread reader([&] {
      std::vector<uint8_t> buf(kMaxMessage);
      while (!done) {
        auto got = (*sock)->read(buf);
        if (!got) return;
        const std::span<const uint8_t> msg(buf.data(), got->size);
        if (got->size < 12 || (msg[2] & 0x80) == 0) continue;  // our own queries
        auto answers = parseAnswers(msg, got->source);
        heard.push_back({std::chrono::steady_clock::now(), got->source, AnswerCount(msg),
                         answers ? *answers : std::vector<Answer>{}});
      }
    });
    auto ask = [&] {
      asked.push_back(std::chrono::steady_clock::now());
      (void)(*sock)->send(*query);
    };
    ask();
    std::this_thread::sleep_for(400ms);
    ask();  // inside the second: no answer
    std::this_thread::sleep_for(800ms);
    ask();  // 1.2 s after the first query, over 1 s after the first answer
    std::this_thread::sleep_for(600ms);
    done = true;
    (*sock)->Close();
    reader.join();
  }));
  ASSERT_TRUE(trouble.empty()) << trouble;
  ASSERT_EQ(heard.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(heard[i].source, base::IPAddr::V4(192, 168, 1, 10));
    EXPECT_EQ(heard[i].records, 4) << "no A record";
    ASSERT_EQ(heard[i].answers.size(), 1u);
    EXPECT_EQ(heard[i].answers[0].found.DeviceID, "dev-1");
    EXPECT_EQ(heard[i].answers[0].found.AddrPort.String(), "192.168.1.10:51820");
  }
  // Each answer after its pause: no sooner than 20 ms (the upper bound of
  // the pause itself is the pacing test's; here the machine may be busy).
  const auto first = heard[0].at - asked[0];
  const auto second = heard[1].at - asked[2];
  EXPECT_GE(first, kAnswerDelayMin);
  EXPECT_LT(first, 400ms);
  EXPECT_GE(second, kAnswerDelayMin);
  EXPECT_LT(second, 600ms);
}

TEST_F(Multicast, AnInterfaceGoneFromUnderASocketFailsOnlyItsOwnSends) {
  Sh("ip link set lo multicast on");
  const std::string dummy = "ld" + pid_;
  Sh("ip link add " + dummy + " type veth peer name " + dummy +
     "p && ip addr add 10.9.0.1/24 dev " + dummy + " && ip link set " + dummy + " up");
  auto both = Socket::open(std::nullopt);
  ASSERT_TRUE(both) << both.error().text();
  ASSERT_EQ((*both)->ifis().size(), 2u);
  auto alone = Socket::open(Iface(dummy));
  ASSERT_TRUE(alone) << alone.error().text();
  const std::vector<uint8_t> msg = {1, 2, 3};
  Sh("ip link del " + dummy);
  EXPECT_TRUE((*both)->send(msg)) << "lo still took it";
  auto failed = (*alone)->send(msg);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("send to 224.0.0.251: " + dummy + ": "))
      << failed.error().text();
}

TEST_F(Multicast, TheInterfacesChosenAndWhyNoneWould) {
  // Loopback without multicast is not usable, so nothing is.
  auto none = Socket::open(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no interface on this host is up and carrying IPv4 multicast");
  auto b = BrowseOn(ctx_, std::nullopt, tasks_);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(),
            "browse for _coravel._udp.local.: no interface on this host is up and carrying IPv4 "
            "multicast");
  auto a = AdvertiseOn(ctx_, {"dev-1", 51820}, std::nullopt, tasks_);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(),
            "advertise dev-1: no interface on this host is up and carrying IPv4 multicast");
  for (int port : {0, -5, 65536}) {
    auto bad = AdvertiseOn(ctx_, {"dev-1", port}, std::nullopt, tasks_);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              fmt::format("advertise dev-1: {} is not a UDP port to be dialed at", port));
  }
  EXPECT_EQ(AdvertiseOn(ctx_, {"", 51820}, std::nullopt, tasks_).error().text(),
            "announce a device with no id");

  // A given interface is used without a test, down and without addresses.
  const std::string dummy = "lx" + pid_;
  Sh("ip link add " + dummy + " type veth peer name " + dummy + "p");
  auto down = Socket::open(Iface(dummy));
  ASSERT_TRUE(down) << down.error().text();
  EXPECT_EQ((*down)->ifis()[0].name, dummy);

  // One the system does not have is refused by name.
  platform::Interface gone{.name = "gone0", .index = 999999};
  auto refused = Socket::open(gone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "join 224.0.0.251 on any interface: gone0: setsockopt: no such device");
  EXPECT_EQ(tasks_.Running(), 0u);
}

}  // namespace
}  // namespace lansd
