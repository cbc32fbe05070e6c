// The plain UDP bind on loopback: one port for both families, sources and
// IPv4-mapped destinations as plain IPv4, batches, and the close contract
// (receive functions end with the closed-connection error; Open twice
// refused; Close twice fine).
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netio/conn.h"
#include "wireguard/udp_bind.h"

namespace wireguard {
namespace {

// Owns one batch of receive buffers. storage holds the 2048-byte blocks and bufs holds views into
// them, so storage must not be resized once bufs is filled. Entry i of bufs, sizes and eps
// describes the same datagram.
struct Receiver {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<MutableBytes> bufs;
  std::vector<size_t> sizes;
  std::vector<Endpoint> eps;
  explicit Receiver(size_t n) : storage(n, std::vector<uint8_t>(2048)), sizes(n), eps(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  // Only entries below the returned count belong to this read; those above it may be left over
  // from an earlier one.
  base::Result<size_t> Take(ReceiveFunc& fn) { return fn(bufs, sizes, eps); }
};

// A plain socket of the given family, bound to loopback.
int Socket(int family, sockaddr_storage* self, socklen_t* len) {
  // The socket is blocking, so the recv calls in the test wait for their datagram.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zeroing leaves the port at 0, so bind picks a free one and getsockname below writes it back
  // into self.
  std::memset(self, 0, sizeof *self);
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(self);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(self);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    *len = sizeof *a;
  }
  ::bind(fd, reinterpret_cast<sockaddr*>(self), *len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(self), len);
  return fd;
}

// Plain sockets play the remote side, so the sources the bind reports can be compared with what
// getsockname returned.
TEST(UdpBind, OnePortForBothFamiliesWithPlainSources) {
  UdpBind bind;
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_EQ(opened->receivers.size(), 2u) << "IPv4 and IPv6";
  uint16_t port = opened->port;
  ASSERT_NE(port, 0);

  sockaddr_storage self4, self6;
  socklen_t len4, len6;
  int s4 = Socket(AF_INET, &self4, &len4), s6 = Socket(AF_INET6, &self6, &len6);
  sockaddr_in to4{AF_INET, htons(port), {}, {}};
  ::inet_pton(AF_INET, "127.0.0.1", &to4.sin_addr);
  sockaddr_in6 to6{};
  to6.sin6_family = AF_INET6;
  to6.sin6_port = htons(port);
  to6.sin6_addr = in6addr_loopback;
  for (int i = 0; i < 3; ++i)
    ::sendto(s4, "four", 4, 0, reinterpret_cast<sockaddr*>(&to4), sizeof to4);
  ::sendto(s6, "six!!", 5, 0, reinterpret_cast<sockaddr*>(&to6), sizeof to6);

  Receiver r(bind.BatchSize());
  size_t got4 = 0;
  // A read returns as soon as it has one datagram, so the three may come as 3, as 1 and 2, or
  // singly. The loop adds up the counts.
  while (got4 < 3) {
    auto n = r.Take(opened->receivers[0]);
    ASSERT_TRUE(n);
    for (size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(r.sizes[i], 4u);
      EXPECT_TRUE(r.eps[i].ip().Is4());
      EXPECT_EQ(r.eps[i].port(), ntohs(reinterpret_cast<sockaddr_in*>(&self4)->sin_port));
    }
    got4 += *n;
  }
  // Open lists the IPv4 receiver first, so index 1 is IPv6. This read overwrites r from entry 0.
  auto n6 = r.Take(opened->receivers[1]);
  ASSERT_TRUE(n6);
  EXPECT_EQ(r.sizes[0], 5u);
  EXPECT_EQ(r.eps[0].String(),
            fmt::format("[::1]:{}", ntohs(reinterpret_cast<sockaddr_in6*>(&self6)->sin6_port)));

  // An IPv4-mapped destination leaves on the IPv4 socket.
  auto mapped = bind.ParseEndpoint(fmt::format(
      "[::ffff:127.0.0.1]:{}", ntohs(reinterpret_cast<sockaddr_in*>(&self4)->sin_port)));
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->ip().Is4());
  const uint8_t a[] = {1, 2, 3}, b[] = {4, 5};
  Bytes two[] = {Bytes(a), Bytes(b)};
  ASSERT_TRUE(bind.Send(two, *mapped));
  char buf[16];
  // Each recv takes one datagram, which shows that the batch left as two datagrams of 3 and 2
  // bytes, in order.
  EXPECT_EQ(::recv(s4, buf, sizeof buf, 0), 3);
  EXPECT_EQ(::recv(s4, buf, sizeof buf, 0), 2);
  ::close(s4);
  ::close(s6);

  EXPECT_FALSE(bind.ParseEndpoint("localhost:51820"));
  EXPECT_TRUE(base::Is(bind.Open(0).error(), ErrBindAlreadyOpen));
  ASSERT_TRUE(bind.Close());
}

TEST(UdpBind, CloseEndsBlockedReceivesQuietlyAndCanReopen) {
  UdpBind bind(UdpBindOptions{.v4_address = "127.0.0.1", .ipv6 = false});
  auto opened = bind.Open(0);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->receivers.size(), 1u);
  // Starts as a success, so the failure checked after the join must have come from the thread.
  base::Result<size_t> result = 0;
  std::thread t([&] {
    Receiver r(bind.BatchSize());
    result = r.Take(opened->receivers[0]);
  });
  // Gives the thread time to block in the receive. If it is late, it meets the closed flag and
  // returns the same error.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(bind.Close());
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), netio::ErrClosed));
  EXPECT_TRUE(bind.Close());  // twice is fine

  const uint8_t x[] = {1};
  Bytes one[] = {Bytes(x)};
  // Close dropped both sockets, so Send fails before any datagram goes out.
  EXPECT_FALSE(bind.Send(one, *Endpoint::Parse("127.0.0.1:9")));
  uint16_t port = opened->port;
  // The receive functions share ownership of the socket. While one exists the descriptor stays
  // open and keeps the port, and the Open below would fail.
  opened->receivers.clear();
  auto again = bind.Open(port);  // the same port, free again
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->port, port);
}

}  // namespace
}  // namespace wireguard
