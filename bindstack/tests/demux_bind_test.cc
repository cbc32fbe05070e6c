// The demultiplexer over a fake lower bind: which datagrams reach the
// device, which go to the STUN handler and which are dropped; compaction
// within a batch; the STUN client's send path.
#include "bindstack/demux_bind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindstack/tests/fake_bind.h"
#include "stun/message.h"

namespace bindstack {
namespace {

using testing::Ep;
using testing::FakeBind;
using testing::FakeDatagram;

// A well-formed STUN message. The transaction ID and the address inside are arbitrary: the tests
// look only at the whole bytes and at the sender they were fed with.
std::vector<uint8_t> stunAnswer() {
  stun::TransactionID id{};
  id[0] = 7;
  return stun::MarshalBindingSuccess(id, *base::AddrPort::Parse("203.0.113.9:41641"));
}

// Receive buffers as the device keeps them: one full-size buffer per slot.
struct Batch {
  // The views in bufs point into storage, which is filled before they are made and must not be
  // resized afterwards. All the arrays have n elements, so slot k means the same datagram in each.
  explicit Batch(size_t n) : storage(n, std::vector<uint8_t>(65535)), sizes(n), eps(n) {
    for (auto& s : storage) bufs.emplace_back(s);
  }
  base::Result<size_t> Read(const wireguard::ReceiveFunc& fn) { return fn(bufs, sizes, eps); }
  // Meaningful only for k below the count the last Read returned.
  std::vector<uint8_t> Bytes(size_t k) const {
    return std::vector<uint8_t>(storage[k].begin(), storage[k].begin() + sizes[k]);
  }

  std::vector<std::vector<uint8_t>> storage;
  std::vector<wireguard::MutableBytes> bufs;
  std::vector<size_t> sizes;
  std::vector<wireguard::Endpoint> eps;
};

// What the handler was given. The bytes are copied, because the handler gets only a view and the
// checks run after the read has returned.
struct Diverted {
  std::vector<uint8_t> bytes;
  base::AddrPort from;
};

// A demultiplexer opened over a fake with one receive function. A test feeds batches to the fake,
// reads through recv, then compares three results: what came back in the batch, what reached
// diverted, and the Dropped count.
class DemuxBindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    demux->SetSTUNHandler([this](std::span<const uint8_t> m, const base::AddrPort& from) {
      diverted.push_back({{m.begin(), m.end()}, from});
    });
    auto opened = demux->Open(0);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_EQ(opened->receivers.size(), 1u);
    recv = opened->receivers[0];
  }

  std::shared_ptr<FakeBind> inner = std::make_shared<FakeBind>(1, 8);
  std::shared_ptr<DemuxBind> demux = NewDemuxBind(inner);
  wireguard::ReceiveFunc recv;
  std::vector<Diverted> diverted;  // handler calls run on the test's thread here
};

TEST_F(DemuxBindTest, ClassifiesEachDatagram) {
  // kDropped and kSkipped both keep a datagram from the device, but only kDropped raises the
  // Dropped count. An empty datagram is skipped without being counted.
  enum Fate { kDevice, kDropped, kSTUN, kSkipped };
  struct Case {
    std::string name;
    std::vector<uint8_t> d;
    Fate fate;
  } cases[] = {
      {"initiation", {1, 0, 0, 0, 9, 9}, kDevice},
      {"response", {2, 0, 0, 0}, kDevice},
      {"cookie reply", {3, 0, 0, 0}, kDevice},
      {"transport, 4 bytes", {4, 0, 0, 0}, kDevice},
      {"type 5", {5, 0, 0, 0}, kDropped},
      {"type 0", {0, 0, 0, 0}, kDropped},
      {"nonzero fourth byte", {1, 0, 0, 1}, kDropped},
      {"3 bytes", {1, 0, 0}, kDropped},
      {"STUN binding response", stunAnswer(), kSTUN},
      {"empty", {}, kSkipped},
  };
  // The fifth byte tells the marker apart from the 4-byte transport case, which has the same first
  // four bytes.
  const std::vector<uint8_t> marker = {4, 0, 0, 0, 0xee};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one demultiplexer and its count only grows, so each case measures the
    // difference from here.
    uint64_t dropped = demux->Dropped();
    diverted.clear();
    // Each case leads a batch that ends with a WireGuard marker, so a read
    // always returns and shows whether the case reached the device.
    inner->Feed({{c.d, Ep("192.0.2.1:1000")}, {marker, Ep("192.0.2.2:2000")}});
    Batch b(8);
    auto n = b.Read(recv);
    ASSERT_TRUE(n) << n.error().text();
    // A case meant for the device keeps slot 0 and the marker follows in slot 1. For any other
    // fate the marker must have moved from slot 1 to slot 0, together with its size and sender.
    if (c.fate == kDevice) {
      ASSERT_EQ(*n, 2u);
      EXPECT_EQ(b.Bytes(0), c.d);
      EXPECT_EQ(b.eps[0].String(), "192.0.2.1:1000");
    } else {
      ASSERT_EQ(*n, 1u);
      EXPECT_EQ(b.Bytes(0), marker);
      EXPECT_EQ(b.eps[0].String(), "192.0.2.2:2000");
    }
    EXPECT_EQ(demux->Dropped() - dropped, c.fate == kDropped ? 1u : 0u);
    ASSERT_EQ(diverted.size(), c.fate == kSTUN ? 1u : 0u);
    if (c.fate == kSTUN) {
      EXPECT_EQ(diverted[0].bytes, c.d);
      EXPECT_EQ(diverted[0].from.String(), "192.0.2.1:1000");
    }
  }
}

TEST_F(DemuxBindTest, CompactsWireGuardDatagramsToTheFrontOfTheBatch) {
  // The lengths differ (7 and 5 bytes), as do the senders, so a size or endpoint left behind in
  // its old slot would show. In the batch below a moves from slot 2 to slot 0, and b from slot 4
  // to slot 1.
  const std::vector<uint8_t> a = {4, 0, 0, 0, 'a', 'a', 'a'}, b = {1, 0, 0, 0, 'b'};
  inner->Feed({{stunAnswer(), Ep("198.51.100.1:3478")},
               {{9, 9, 9, 9}, Ep("192.0.2.9:9")},
               {a, Ep("192.0.2.1:1")},
               {{}, Ep("192.0.2.8:8")},
               {b, Ep("[2001:db8::2]:2")}});
  Batch got(8);
  auto n = got.Read(recv);
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(got.Bytes(0), a);
  EXPECT_EQ(got.eps[0].String(), "192.0.2.1:1");
  EXPECT_EQ(got.Bytes(1), b);
  EXPECT_EQ(got.eps[1].String(), "[2001:db8::2]:2");
  // Only the datagram of four nines counts. The STUN answer was diverted and the empty datagram
  // skipped.
  EXPECT_EQ(demux->Dropped(), 1u);
  ASSERT_EQ(diverted.size(), 1u);
  EXPECT_EQ(diverted[0].from.String(), "198.51.100.1:3478");
}

TEST_F(DemuxBindTest, ReadsAgainUntilWireGuardArrivesOrTheReadFails) {
  const std::vector<uint8_t> wg = {2, 0, 0, 0, 1};
  // Three separate batches, of which only the last holds anything for the device. The single Read
  // below must pass over the first two by itself and return 1, never 0.
  inner->Feed({{stunAnswer(), Ep("198.51.100.1:3478")}});
  inner->Feed({{{0xff}, Ep("192.0.2.9:9")}, {{}, Ep("192.0.2.9:9")}});
  inner->Feed({{wg, Ep("192.0.2.1:1")}});
  Batch got(8);
  auto n = got.Read(recv);
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(got.Bytes(0), wg);
  EXPECT_EQ(diverted.size(), 1u);
  // One from the second batch: the lone 0xff byte counts, the empty datagram beside it does not.
  EXPECT_EQ(demux->Dropped(), 1u);

  // Only noise, then the lower layer closes: the read ends with its error,
  // never with an empty batch.
  inner->Feed({{{0xff}, Ep("192.0.2.9:9")}});
  ASSERT_TRUE(demux->Close());
  auto closed = got.Read(recv);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), netio::ErrClosed));
}

TEST_F(DemuxBindTest, STUNWithoutAHandlerIsDiscardedUncounted) {
  // Takes away the handler SetUp installed, while the bind is open. That diverted stays empty
  // below shows the old handler is no longer called.
  demux->SetSTUNHandler(nullptr);
  inner->Feed({{stunAnswer(), Ep("198.51.100.1:3478")}, {{4, 0, 0, 0}, Ep("192.0.2.1:1")}});
  Batch got(8);
  auto n = got.Read(recv);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  // A STUN message nobody handles is not treated as noise: it disappears without raising the
  // count.
  EXPECT_EQ(demux->Dropped(), 0u);
  EXPECT_TRUE(diverted.empty());
}

TEST(DemuxBind, SendDatagramParsesAndSendsBelow) {
  auto inner = std::make_shared<FakeBind>();
  auto demux = NewDemuxBind(inner);
  const std::vector<uint8_t> req = {0, 1, 0, 0};
  ASSERT_TRUE(demux->SendDatagram(req, "[2001:db8::5]:3478"));
  // The fake records what it is asked to send: one call, holding one datagram with its bytes
  // unchanged, to the address parsed from the text.
  auto sends = inner->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].to, "[2001:db8::5]:3478");
  ASSERT_EQ(sends[0].datagrams.size(), 1u);
  EXPECT_EQ(sends[0].datagrams[0], req);

  // A host name is not resolved; it fails as an endpoint. The expected text takes its cause from
  // the parser itself, so the test fixes the prefix without depending on the parser's wording.
  auto bad = demux->SendDatagram(req, "stun.example.net");
  ASSERT_FALSE(bad);
  auto cause = wireguard::Endpoint::Parse("stun.example.net");
  ASSERT_FALSE(cause);
  EXPECT_EQ(bad.error().text(),
            "engine: send a datagram to \"stun.example.net\": " + cause.error().text());

  // A failure from the layer below gets the same prefix as a parse failure, with the destination
  // as the caller wrote it.
  inner->FailSendsTo("192.0.2.7:3478", base::Error("network is unreachable"));
  auto failed = demux->SendDatagram(req, "192.0.2.7:3478");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "engine: send a datagram to \"192.0.2.7:3478\": network is unreachable");
}

TEST(DemuxBind, WrapsEveryReceiveFunctionOfTheLayerBelow) {
  auto inner = std::make_shared<FakeBind>(3);
  auto demux = NewDemuxBind(inner);
  auto opened = demux->Open(51820);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->port, 51820);
  ASSERT_EQ(opened->receivers.size(), 3u);
  // The last argument feeds the third receive function, the one read below as receivers[2].
  // Filtering there shows that the wrapping is not limited to the first function: the 2-byte
  // datagram is dropped and the cookie reply moves to slot 0.
  inner->Feed({{{7, 7}, Ep("192.0.2.1:1")}, {{3, 0, 0, 0}, Ep("192.0.2.3:3")}}, 2);
  Batch got(2);
  auto n = got.Read(opened->receivers[2]);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(got.eps[0].String(), "192.0.2.3:3");
  EXPECT_EQ(demux->Dropped(), 1u);

  // The bind is still open from the first call, and the refusal must remain recognisable as
  // ErrBindAlreadyOpen through the demultiplexer.
  auto again = demux->Open(51820);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), wireguard::ErrBindAlreadyOpen));
}

}  // namespace
}  // namespace bindstack
