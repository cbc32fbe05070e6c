// The element pool: what it keeps of the buffers that pass through it.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "wireguard/constants.h"
#include "wireguard/queue.h"

namespace wireguard {
namespace {

TEST(ElementPool, KeepsNoBufferLargerThanAPacketOfTheMTU) {
  constexpr size_t kElements = 256;
  const size_t packet = ElementBufferSize(kDefaultMTU);
  ElementPool pool(kElements, packet);

  // A burst of the largest datagrams, every element at once.
  std::vector<std::unique_ptr<Element>> held;
  for (size_t i = 0; i < kElements; ++i) {
    held.push_back(pool.Get());
    held.back()->buf.assign(kMaxMessageSize, 0xab);
  }
  for (auto& e : held) pool.Put(std::move(e));
  held.clear();
  EXPECT_LE(pool.RetainedBytes(), kElements * packet);

  // Ordinary packets keep their buffers: one of the MTU fits without
  // growing it, and the same buffer comes back from the pool.
  auto e = pool.Get();
  ASSERT_GE(e->buf.capacity(), packet);
  const uint8_t* data = e->buf.data();
  e->buf.resize(kTransportOverhead + kDefaultMTU);
  EXPECT_EQ(e->buf.data(), data);
  pool.Put(std::move(e));
  EXPECT_EQ(pool.Get()->buf.data(), data);
}

}  // namespace
}  // namespace wireguard
