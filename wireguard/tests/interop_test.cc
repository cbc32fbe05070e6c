// Interop with the reference implementation: Debian's wireguard-go on a
// TUN device in a network namespace made here, configured with wg, and our
// device in this test process (in a namespace of its own) on the other end
// of a veth pair. Handshakes from either side, packets both ways (ICMP
// echo answered by the kernel behind the reference's TUN, UDP to and from a
// socket in its namespace), expiry, and our cookie reply under load.
// Skips with the reason when not root or when the tools are missing.
#include <chrono>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "wireguard/device.h"
#include "wireguard/key.h"
#include "wireguard/tests/memory_tun.h"
#include "wireguard/tests/netns.h"
#include "wireguard/tests/packets.h"
#include "wireguard/tests/recording_bind.h"
#include "wireguard/udp_bind.h"

namespace wireguard {
namespace {

using namespace std::chrono_literals;

constexpr testing::IPv4 kOurs = {100, 83, 77, 1};
constexpr testing::IPv4 kTheirs = {100, 83, 77, 2};
constexpr const char* kOurLink = "198.18.0.1";
constexpr const char* kTheirLink = "198.18.0.2";
constexpr int kTheirPort = 51820;

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::InteropUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(testing::EnterOwnNetns()) << "a network namespace of our own";
    int pid = ::getpid();
    ns_ = std::make_unique<testing::Netns>(fmt::format("wgi-{}", pid));
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    std::string out;
    std::string veth = fmt::format("wgh{}", pid);
    ASSERT_TRUE(testing::Run(
        fmt::format("ip link add {} type veth peer name wgp netns {}", veth, ns_->name()), &out))
        << out;
    ASSERT_TRUE(testing::Run(
        fmt::format("ip addr add {}/30 dev {} && ip link set {} up", kOurLink, veth, veth), &out))
        << out;
    ASSERT_TRUE(testing::Run(ns_->Exec(fmt::format("ip addr add {}/30 dev wgp", kTheirLink)), &out))
        << out;
    ASSERT_TRUE(testing::Run(ns_->Exec("ip link set wgp up"), &out)) << out;

    iface_ = fmt::format("wgi{}", pid);
    peer_ = std::make_unique<testing::ReferencePeer>(*ns_, iface_);
    ASSERT_TRUE(peer_->Start());
    their_priv_ = crypto::GeneratePrivateKey();
    their_pub_ = crypto::PublicKey(their_priv_);
    ASSERT_TRUE(peer_->SetPrivateKey(Base64Key(their_priv_)));
    our_priv_ = crypto::GeneratePrivateKey();
    our_pub_ = crypto::PublicKey(our_priv_);
    ASSERT_TRUE(
        testing::Run(ns_->Exec(fmt::format("ip addr add 100.83.77.2/24 dev {}", iface_)), &out))
        << out;
    ASSERT_TRUE(testing::Run(ns_->Exec(fmt::format("ip link set {} up", iface_)), &out)) << out;
  }

  void TearDown() override {
    if (dev_) dev_->Close();
    peer_.reset();
    ns_.reset();
  }

  // Our device, up on the veth address. With their_endpoint set it knows
  // where the reference listens; else it waits to be contacted.
  void StartOurs(bool their_endpoint, DeviceOptions opts = {}) {
    tun_ = std::make_shared<testing::MemoryTun>(1420);
    bind_ = std::make_shared<testing::RecordingBind>(
        std::make_shared<UdpBind>(UdpBindOptions{.v4_address = kOurLink, .ipv6 = false}));
    Logger log;
    log.error = [](std::string_view m) {
      fprintf(stderr, "device error: %.*s\n", int(m.size()), m.data());
    };
    dev_ = Device::Create(tun_, bind_, log, opts);
    std::string text =
        fmt::format("private_key={}\nlisten_port=0\npublic_key={}\nallowed_ip=100.83.77.2/32\n",
                    HexKey(our_priv_), HexKey(their_pub_));
    if (their_endpoint)
      text +=
          fmt::format("endpoint={}:{}\npersistent_keepalive_interval=25\n", kTheirLink, kTheirPort);
    ASSERT_TRUE(dev_->IpcSet(text));
    ASSERT_TRUE(dev_->Up());
  }

  // The reference's view of us (set before our device sends anything to it,
  // or that first initiation goes unanswered).
  void ConfigureTheirs(bool our_endpoint) {
    std::string args = fmt::format("listen-port {} peer {} allowed-ips 100.83.77.1/32", kTheirPort,
                                   Base64Key(our_pub_));
    if (our_endpoint && dev_) args += fmt::format(" endpoint {}:{}", kOurLink, dev_->ListenPort());
    ASSERT_TRUE(peer_->Set(args));
  }

  // Pings from our side; true when the kernel behind the reference answers.
  bool Ping(uint16_t seq) {
    tun_->Inject(testing::IcmpEcho(kOurs, kTheirs, 0x4242, seq, "interop ping"));
    auto deadline = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = tun_->Receive(200ms);
      if (!got || got->size() < 28) continue;
      const auto& p = *got;
      bool reply = p[9] == 1 && p[20] == 0 && p[24] == 0x42 && p[25] == 0x42 &&
                   p[26] == (seq >> 8) && p[27] == (seq & 0xff);
      bool from_them = std::equal(kTheirs.begin(), kTheirs.end(), p.begin() + 12);
      if (reply && from_them) return true;
    }
    return false;
  }

  // A UDP socket bound inside the reference's namespace.
  int TheirSocket(uint16_t port) {
    int fd = -1;
    ns_->Inside([&] {
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, "100.83.77.2", &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        fd = -1;
      }
      timeval tv{8, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    });
    return fd;
  }

  std::string OurValue(std::string_view key) {
    std::string text = *dev_->IpcGet();
    size_t at = text.find("\n" + std::string(key) + "=");
    if (at == std::string::npos) return "";
    size_t start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
  }

  std::unique_ptr<testing::Netns> ns_;
  std::unique_ptr<testing::ReferencePeer> peer_;
  std::string iface_;
  Key their_priv_, their_pub_, our_priv_, our_pub_;
  std::shared_ptr<testing::MemoryTun> tun_;
  std::shared_ptr<testing::RecordingBind> bind_;
  std::shared_ptr<Device> dev_;
};

TEST_F(Interop, WeInitiateAndTheReferenceKernelAnswersPings) {
  ConfigureTheirs(false);
  StartOurs(true);
  for (uint16_t seq = 1; seq <= 3; ++seq) ASSERT_TRUE(Ping(seq)) << "echo " << seq;
  EXPECT_NE(OurValue("last_handshake_time_sec"), "0");
  EXPECT_EQ(bind_->Sent(kMessageInitiation).size(), 1u);
  std::string hs = peer_->Show("latest-handshakes");
  EXPECT_EQ(hs.find("\t0\n"), std::string::npos) << hs;
}

TEST_F(Interop, TheReferenceInitiatesAndUdpFlowsBothWays) {
  StartOurs(false);
  ConfigureTheirs(true);
  int fd = TheirSocket(7000);
  ASSERT_GE(fd, 0);
  sockaddr_in ours{};
  ours.sin_family = AF_INET;
  ours.sin_port = htons(7001);
  ::inet_pton(AF_INET, "100.83.77.1", &ours.sin_addr);
  const std::string hello = "hello from the reference";
  ASSERT_EQ(
      ::sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&ours), sizeof ours),
      static_cast<ssize_t>(hello.size()));

  std::optional<std::vector<uint8_t>> got;
  for (int i = 0; i < 40 && !(got && testing::UdpPayload(*got) == hello); ++i)
    got = tun_->Receive(200ms);
  ASSERT_TRUE(got && testing::UdpPayload(*got) == hello);
  EXPECT_TRUE(bind_->Sent(kMessageInitiation).empty()) << "the reference initiated";
  EXPECT_EQ(OurValue("endpoint"), fmt::format("{}:{}", kTheirLink, kTheirPort));

  const std::string back = "and back from ours";
  tun_->Inject(testing::UdpPacket(kOurs, kTheirs, 7001, 7000, back));
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), back);
}

TEST_F(Interop, ExpiredKeysHandshakeAgainWithTheReferenceAtOnce) {
  ConfigureTheirs(false);
  StartOurs(true);
  ASSERT_TRUE(Ping(1));
  std::this_thread::sleep_for(50ms);  // past the reference's initiation flood window
  ASSERT_TRUE(dev_->ExpireCurrentKeypairs(their_pub_));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Ping(2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "no wait for the retry timer";
  EXPECT_EQ(bind_->Sent(kMessageInitiation).size(), 2u);
}

TEST_F(Interop, TheReferenceHonoursOurCookieReplyUnderLoad) {
  DeviceOptions opts;
  opts.timings.under_load_queue_length = 0;  // we are always under load
  StartOurs(false, opts);
  ConfigureTheirs(true);
  int fd = TheirSocket(7002);
  ASSERT_GE(fd, 0);
  sockaddr_in ours{};
  ours.sin_family = AF_INET;
  ours.sin_port = htons(7003);
  ::inet_pton(AF_INET, "100.83.77.1", &ours.sin_addr);
  const std::string hello = "with a cookie";
  // The reference retries its initiation every 5 s, now with MAC2.
  std::optional<std::vector<uint8_t>> got;
  for (int i = 0; i < 60 && !(got && testing::UdpPayload(*got) == hello); ++i) {
    if (i % 10 == 0)
      ::sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&ours), sizeof ours);
    got = tun_->Receive(250ms);
  }
  ::close(fd);
  ASSERT_TRUE(got && testing::UdpPayload(*got) == hello);
  EXPECT_GE(bind_->Sent(kMessageCookieReply).size(), 1u);
}

}  // namespace
}  // namespace wireguard
