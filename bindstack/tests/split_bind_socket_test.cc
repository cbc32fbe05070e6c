// SplitBind on real sockets on loopback: one port for both families, plain
// IPv4 sources, sends to mapped addresses, and Close waking a blocked read.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bindstack/split_bind.h"
#include "netio/kernel.h"

namespace bindstack {
namespace {

using namespace std::chrono_literals;

struct Received {
  std::string bytes;
  std::string from;
};

// Makes one call with a single buffer, size and endpoint slot, and blocks as long as the receive
// function does. The payload is copied out of the local buffer, so the result outlives it; an
// error is passed on unchanged.
base::Result<Received> ReceiveOne(const wireguard::ReceiveFunc& fn) {
  std::vector<uint8_t> buf(2048);
  std::vector<wireguard::MutableBytes> bufs = {wireguard::MutableBytes(buf)};
  std::vector<size_t> sizes(1);
  std::vector<wireguard::Endpoint> eps(1);
  auto n = fn(bufs, sizes, eps);
  if (!n) return base::Fail(n.error());
  return Received{std::string(buf.begin(), buf.begin() + static_cast<long>(sizes[0])),
                  eps[0].String()};
}

TEST(SplitBindSockets, BothFamiliesShareOnePortAndSourcesArePlain) {
  SplitBind b;
  auto opened = b.Open(0);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_EQ(opened->receivers.size(), 2u);
  uint16_t port = opened->port;
  ASSERT_NE(port, 0);

  auto c4 = netio::ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(c4);
  ASSERT_TRUE((*c4)->WriteTo("four", 4, *base::AddrPort::Parse(fmt::format("127.0.0.1:{}", port))));
  // The order of the receivers matters here: the first reads the IPv4 socket, the second the IPv6
  // one.
  auto got4 = ReceiveOne(opened->receivers[0]);
  ASSERT_TRUE(got4);
  EXPECT_EQ(got4->bytes, "four");
  // Compared as text, so an IPv4 source reported in its mapped ::ffff: form would fail.
  EXPECT_EQ(got4->from, (*c4)->LocalAddr().String());

  auto c6 = netio::ListenUDP("udp6", "[::1]:0");
  ASSERT_TRUE(c6);
  ASSERT_TRUE((*c6)->WriteTo("six", 3, *base::AddrPort::Parse(fmt::format("[::1]:{}", port))));
  auto got6 = ReceiveOne(opened->receivers[1]);
  ASSERT_TRUE(got6);
  EXPECT_EQ(got6->bytes, "six");
  EXPECT_EQ(got6->from, (*c6)->LocalAddr().String());

  // A mapped destination leaves on the IPv4 socket, to the plain address.
  std::string hello = "mapped";
  wireguard::Bytes one(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  auto to = b.ParseEndpoint(fmt::format("[::ffff:127.0.0.1]:{}", (*c4)->LocalAddr().port()));
  // Send is given an address still in mapped form, not the parsed endpoint above, so the change to
  // plain IPv4 has to happen inside Send as well as in ParseEndpoint.
  ASSERT_TRUE(
      b.Send(std::span<const wireguard::Bytes>(&one, 1),
             base::AddrPort(*base::IPAddr::Parse("::ffff:127.0.0.1"), (*c4)->LocalAddr().port())));
  char buf[64];
  auto back = (*c4)->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(buf, back->first), "mapped");
  // The source port is the bind's own, which shows that the datagram left through its IPv4 socket
  // and not some other one.
  EXPECT_EQ(back->second.String(), fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ(to->String(), fmt::format("127.0.0.1:{}", (*c4)->LocalAddr().port()));

  // A second Open is refused and leaves the first one's sockets to be closed below.
  EXPECT_TRUE(base::Is(b.Open(0).error(), wireguard::ErrBindAlreadyOpen));
  ASSERT_TRUE(b.Close());
  // Closing a closed bind succeeds.
  ASSERT_TRUE(b.Close());
  // The port is free again for both families.
  EXPECT_TRUE(netio::ListenUDP("udp4", fmt::format("0.0.0.0:{}", port)));
  // With v6_only the socket claims the number for IPv6 alone, so each of these two lines tests one
  // family.
  EXPECT_TRUE(netio::ListenUDP("udp6", fmt::format("[::]:{}", port), {.v6_only = true}));
}

TEST(SplitBindSockets, CloseWakesABlockedReceiveWithErrClosed) {
  SplitBind b;
  auto opened = b.Open(0);
  ASSERT_TRUE(opened);
  // The async policy is needed: a deferred call would not start until get, and wait_for would
  // report neither timeout nor ready. The lambda holds its own copy of the receive function.
  auto reader =
      std::async(std::launch::async, [fn = opened->receivers[1]] { return ReceiveOne(fn); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout) << "blocked until Close";
  ASSERT_TRUE(b.Close());
  // Only Close can have ended the read, as nothing is ever sent to this port.
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto got = reader.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), netio::ErrClosed)) << got.error().text();
  // A closed bind opens again.
  auto again = b.Open(0);
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(b.Close());
}

}  // namespace
}  // namespace bindstack
