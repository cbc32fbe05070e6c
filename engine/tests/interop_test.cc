// The engine against the reference WireGuard: an overlay node in this
// test's own network namespace and Debian's wireguard-go on a TUN device in
// a second namespace, joined by a veth pair. TCP runs between the overlay
// node's user-space stack and kernel TCP behind the reference's TUN, both
// ways. Skips with the reason when not root or when the tools are missing.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/sync.h"
#include "engine/keys.h"
#include "netio/kernel.h"
#include "testing/node/node_process.h"
#include "testing/node/traffic.h"
#include "wireguard/tests/netns.h"

namespace engine {
namespace {

using nlohmann::json;
namespace wgt = wireguard::testing;

// SetUp builds the link in dependency order: veth pair, reference peer with its key and TUN
// address, then the overlay node, whose config needs the reference's public key and endpoint. The
// tests drive the node with text lines through Call and judge its JSON replies, while ServeTheirs
// and Inside put kernel sockets on the reference's side. Accept loops run on a task group owned by
// the fixture, so TearDown has to close the listeners before it waits for those tasks.
constexpr const char* kOurLink = "198.18.1.1";
constexpr const char* kTheirLink = "198.18.1.2";
constexpr const char* kOurs = "100.83.9.1";
constexpr const char* kTheirs = "100.83.9.2";
constexpr int kTheirPort = 51820;

class EngineInterop : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns from here early, and gtest still runs TearDown. The
  // members may then be null or empty, which resetting and looping over them tolerates.
  void SetUp() override {
    if (std::string why = wgt::InteropUnavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(wgt::EnterOwnNetns());
    int pid = ::getpid();
    ns_ = std::make_unique<wgt::Netns>(fmt::format("ovi-{}", pid));
    ASSERT_TRUE(ns_->ok()) << ns_->error();
    std::string out;
    // The process id keeps parallel runs apart: pid 4321 gives namespace ovi-4321 and link
    // ovh4321. The far end can be plain ovp because it is created straight into the private
    // namespace.
    std::string veth = fmt::format("ovh{}", pid);
    ASSERT_TRUE(wgt::Run(
        fmt::format("ip link add {} type veth peer name ovp netns {}", veth, ns_->name()), &out))
        << out;
    // A /30 holds just the two host addresses .1 and .2, so each end reaches the other on-link and
    // needs no route.
    ASSERT_TRUE(wgt::Run(
        fmt::format("ip addr add {}/30 dev {} && ip link set {} up", kOurLink, veth, veth), &out))
        << out;
    ASSERT_TRUE(wgt::Run(ns_->Exec(fmt::format("ip addr add {}/30 dev ovp", kTheirLink)), &out))
        << out;
    ASSERT_TRUE(wgt::Run(ns_->Exec("ip link set ovp up"), &out)) << out;

    iface_ = fmt::format("ovi{}", pid);
    ref_ = std::make_unique<wgt::ReferencePeer>(*ns_, iface_);
    ASSERT_TRUE(ref_->Start());
    auto theirs = GenerateKeypair();
    ASSERT_TRUE(ref_->SetPrivateKey(theirs->private_key));
    their_pub_ = theirs->public_key;
    ASSERT_TRUE(wgt::Run(ns_->Exec(fmt::format("ip addr add {}/24 dev {}", kTheirs, iface_)), &out))
        << out;
    ASSERT_TRUE(wgt::Run(ns_->Exec(fmt::format("ip link set {} up", iface_)), &out)) << out;

    // Our pair is made here because both sides need a half: the node config takes the private key,
    // the reference the public one. The reference is given no endpoint for us, so it can send only
    // after learning our address from a packet of ours.
    auto ours = GenerateKeypair();
    json peer = {{"device_id", "dev-0000000000ff"},
                 {"public_key", their_pub_},
                 {"overlay_ip", kTheirs},
                 {"endpoint", fmt::format("{}:{}", kTheirLink, kTheirPort)},
                 {"backend_port", 0}};
    json cfg = {{"device_id", "dev-000000000001"},
                {"private_key", ours->private_key},
                {"overlay_ip", kOurs},
                {"listen_port", 0},
                {"peers", json::array({peer})}};
    // The reference must know us before our first initiation reaches it.
    ASSERT_TRUE(ref_->Set(fmt::format("listen-port {} peer {} allowed-ips {}/32", kTheirPort,
                                      ours->public_key, kOurs)));
    auto node = overlaynode::NodeProcess::Start(cfg);
    ASSERT_TRUE(node) << node.error().text();
    node_ = std::move(*node);
  }

  void TearDown() override {
    // Closing comes first because an accept loop ends only when Accept fails; waiting earlier
    // would block forever. The peer goes before the namespace it was built from.
    for (auto& l : listeners_) (void)l->Close();
    node_.reset();
    tasks_.Wait();
    ref_.reset();
    ns_.reset();
  }

  // A kernel TCP listener inside the reference's namespace, on its overlay
  // address, served by fn on this process's threads.
  void ServeTheirs(int port, void (*fn)(const std::shared_ptr<netio::Conn>&)) {
    std::shared_ptr<netio::Listener> l;
    // A socket stays in the namespace it was created in, so only Listen has to run inside; Accept
    // can be called from any thread later. The result leaves through l, which stays null on
    // failure and trips the assertion below.
    ASSERT_TRUE(ns_->Inside([&] {
      auto r = netio::Listen("tcp4", fmt::format("{}:{}", kTheirs, port));
      if (r) l = *r;
    }));
    ASSERT_TRUE(l);
    listeners_.push_back(l);
    // The task holds its own reference to the listener. Each connection gets a further task, so a
    // long transfer does not hold up the next accept.
    tasks_.Go("ref-accept", [this, l, fn] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        tasks_.Go("ref-serve", [c = *c, fn] { fn(c); });
      }
    });
  }

  // A failed call is recorded as a test failure and turned into {"ok": false}, so callers can test
  // the ok field without handling a missing reply.
  json Call(const std::string& line) {
    auto r = node_->Call(line);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : json{{"ok", false}};
  }

  std::unique_ptr<wgt::Netns> ns_;
  std::unique_ptr<wgt::ReferencePeer> ref_;
  std::string iface_, their_pub_;
  std::unique_ptr<overlaynode::NodeProcess> node_;
  std::vector<std::shared_ptr<netio::Listener>> listeners_;
  base::TaskGroup tasks_;
};

TEST_F(EngineInterop, OverlayTCPReachesKernelTCPBehindTheReference) {
  ServeTheirs(7000, overlaynode::ServeEcho);
  ServeTheirs(7001, overlaynode::ServeSink);
  // Everything after the address is the payload, space and comma included, and the echo server
  // must return it unchanged.
  json dial = Call(fmt::format("dial {}:7000 hello, reference", kTheirs));
  ASSERT_TRUE(dial.value("ok", false)) << dial.dump();
  EXPECT_EQ(dial.value("reply", ""), "hello, reference");

  json bulk = Call(fmt::format("bulk {}:7001 8000000", kTheirs));
  ASSERT_TRUE(bulk.value("ok", false)) << bulk.dump();
  EXPECT_EQ(bulk.value("bytes", 0), 8000000);

  json states = Call("states");
  ASSERT_EQ(states["states"].size(), 1u);
  EXPECT_NE(states["states"][0].value("last_handshake", ""), "");
  EXPECT_EQ(states["states"][0].value("endpoint", ""),
            fmt::format("{}:{}", kTheirLink, kTheirPort));
  // The tool prints the peer key, a tab and a Unix time, with 0 for a peer that never completed a
  // handshake. Finding no tab-zero line shows the reference agrees that one took place.
  std::string hs = ref_->Show("latest-handshakes");
  EXPECT_EQ(hs.find("\t0\n"), std::string::npos) << hs;
}

TEST_F(EngineInterop, KernelTCPBehindTheReferenceReachesAnOverlayListener) {
  ASSERT_TRUE(Call("listen 7100 echo").value("ok", false));
  std::string reply;
  base::Error err;
  // The dial has to run inside the namespace, or it would not be routed into the reference's TUN.
  // Results go out through reply and err, since a return here leaves only the lambda.
  ASSERT_TRUE(ns_->Inside([&] {
    // The 15 seconds bound connection setup, tunnel handshake included; the context is cancelled
    // as soon as Dial returns.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::seconds(15));
    auto c = netio::Dial(ctx, "tcp4", fmt::format("{}:7100", kOurs));
    cancel();
    if (!c) {
      err = c.error();
      return;
    }
    auto r = overlaynode::Exchange(*c, "from the kernel side");
    if (r)
      reply = *r;
    else
      err = r.error();
    (void)(*c)->Close();
  }));
  // Checked before the reply so that a failed dial or exchange shows its own error text, not just
  // an empty string.
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(reply, "from the kernel side");
}

}  // namespace
}  // namespace engine
