// Dial paths in network namespaces: a host whose default route is dead
// still reaches its control plane through a working interface.
//
// The test process moves into a namespace of its own ("client") with two
// veth links: vA to namespace A, which carries the preferred default route
// but is a dead end (it holds the server addresses 10.71.9.1 and 10.71.9.2
// itself and refuses every connection to them), and vB to namespace B,
// reached by a second default route of lower preference, where the server
// listens on 10.71.9.1 (10.71.9.2 refuses there too). A dead end that
// refuses rather than drops keeps every attempt short of the 10 s dial
// limit. vC is down and vD has only a link-local address; neither is ever
// tried.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "egress/dial_paths.h"
#include "egress/http_client.h"
#include "http/body.h"
#include "http/server.h"
#include "netio/kernel.h"
#include "wireguard/tests/netns.h"

namespace egress {
namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

class DialPathsNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!wireguard::testing::Run("command -v ip >/dev/null"))
      GTEST_SKIP() << "the ip tool is not installed";
    // Every test runs in a process of its own: leaving the machine's
    // namespace here touches nothing outside.
    if (::unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    ns_a_ = fmt::format("dpa-{}", ::getpid());
    ns_b_ = fmt::format("dpb-{}", ::getpid());
    const std::string a = "ip -n " + ns_a_ + " ";
    const std::string b = "ip -n " + ns_b_ + " ";
    const std::vector<std::string> steps = {
        "ip link set lo up",
        "ip netns add " + ns_a_,
        "ip netns add " + ns_b_,
        a + "link set lo up",
        b + "link set lo up",
        "ip link add vA type veth peer name pA netns " + ns_a_,
        "ip link add vB type veth peer name pB netns " + ns_b_,
        "ip link add vC type veth peer name pC netns " + ns_a_,
        "ip link add vD type veth peer name pD netns " + ns_b_,
        "ip addr add 10.71.1.1/24 dev vA",
        "ip addr add 10.71.2.1/24 dev vB",
        "ip addr add 10.71.3.1/24 dev vC",  // stays down
        "ip link set vA up",
        "ip link set vB up",
        "ip link set vD up",  // up, link-local IPv6 only
        a + "addr add 10.71.1.2/24 dev pA",
        a + "addr add 10.71.9.1/32 dev lo",
        a + "addr add 10.71.9.2/32 dev lo",
        a + "link set pA up",
        b + "addr add 10.71.2.2/24 dev pB",
        b + "addr add 10.71.9.1/32 dev lo",
        b + "addr add 10.71.9.2/32 dev lo",
        b + "link set pB up",
        b + "link set pD up",
        "ip route add default via 10.71.1.2 dev vA metric 100",
        "ip route add default via 10.71.2.2 dev vB metric 200",
    };
    for (const auto& s : steps) {
      std::string out;
      ASSERT_TRUE(wireguard::testing::Run(s, &out)) << s << ": " << out;
    }
    made_ = true;
    // Answers from the server arrive on vB although the preferred route
    // back points at vA: no reverse-path filter.
    for (const char* dev : {"all", "default", "vA", "vB"}) {
      WriteFile(fmt::format("/proc/sys/net/ipv4/conf/{}/rp_filter", dev), "0");
    }
  }

  void TearDown() override {
    if (server_) (void)server_->Close();
    if (serving_.joinable()) serving_.join();
    if (listener_) (void)listener_->Close();
    if (made_) {
      wireguard::testing::Run("ip netns del " + ns_a_);
      wireguard::testing::Run("ip netns del " + ns_b_);
    }
  }

  // Listens on 10.71.9.1 inside namespace B; the address, or "".
  std::string ListenInB(bool http) {
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns_b_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      int rc = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (rc != 0) return;
      auto l = netio::Listen("tcp", "10.71.9.1:0");
      if (l) listener_ = *l;
    });
    t.join();
    if (!listener_) return "";
    if (http) {
      http::ServerConfig cfg;
      cfg.handler = [](http::ResponseWriter& w, http::Request&) { (void)w.Write("through B"); };
      server_ = std::make_unique<http::Server>(std::move(cfg));
      serving_ = std::thread([this] { (void)server_->Serve(listener_); });
    }
    return listener_->LocalAddr().String();
  }

  std::string ns_a_, ns_b_;
  bool made_ = false;
  std::shared_ptr<netio::Listener> listener_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

TEST_F(DialPathsNetnsTest, OnlyLiveInterfacesWithAGlobalAddressAreTried) {
  std::vector<std::string> names;
  for (const auto& p : LivePaths()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"vA", "vB"}));
}

TEST_F(DialPathsNetnsTest, TheBoundDialLeavesThroughTheWorkingInterface) {
  const std::string addr = ListenInB(/*http=*/false);
  ASSERT_FALSE(addr.empty());

  // The ordinary route is dead.
  auto ordinary = DialBothFamilies(base::Context(), "tcp", addr);
  ASSERT_FALSE(ordinary);
  EXPECT_EQ(ordinary.error().text(), "dial tcp " + addr + ": connect: connection refused");

  auto c = DialLive(base::Context(), "tcp", addr);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->LocalAddr().String().substr(0, 10), "10.71.2.1:");
  auto accepted = listener_->Accept();
  ASSERT_TRUE(accepted) << accepted.error().text();
  ASSERT_TRUE((*c)->Write("hello"));
  char buf[5];
  ASSERT_TRUE(netio::ReadFull(**accepted, buf, sizeof buf));
  EXPECT_EQ(std::string(buf, sizeof buf), "hello");
  (void)(*c)->Close();
  (void)(*accepted)->Close();
}

TEST_F(DialPathsNetnsTest, TheControlPlaneClientGetsThrough) {
  const std::string addr = ListenInB(/*http=*/true);
  ASSERT_FALSE(addr.empty());
  http::Client client = DefaultHTTPClient();
  auto req = http::NewRequest("GET", "http://" + addr + "/");
  ASSERT_TRUE(req);
  auto res = client.Do(base::Context(), *req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status_code, 200);
  EXPECT_EQ(http::ReadAll(*res->body).value_or(""), "through B");
  (void)res->body->Close();
}

TEST_F(DialPathsNetnsTest, WithEveryWayDeadTheErrorNamesEachOne) {
  ASSERT_FALSE(ListenInB(/*http=*/false).empty());
  const std::string addr = "10.71.9.2:443";  // refused at the end of both ways
  auto c = DialLive(base::Context(), "tcp", addr);
  ASSERT_FALSE(c);
  const std::string dead = addr + ": connect: connection refused";
  EXPECT_EQ(c.error().text(),
            "dial tcp " + dead + "; via vA: dial tcp4 " + dead + "; via vB: dial tcp4 " + dead);
  EXPECT_EQ(netio::ErrnoOf(c.error()), ECONNREFUSED);
}

}  // namespace
}  // namespace egress
