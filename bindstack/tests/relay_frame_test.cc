// The relay frame codec: records in and out, and the damaged frames that
// split into nothing.
#include "bindstack/relay_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bindstack {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RelayFrame, SplitsRecordsOrRefusesTheWholeFrame) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string frame;
    std::vector<std::string> want;
    std::string err;  // "" when it splits
  } cases[] = {
      {"two records", "\x00\x03" "abc" "\x00\x01" "d"s, {"abc", "d"}, ""},
      {"an empty record", "\x00\x00"s, {""}, ""},
      {"empty records around one", "\x00\x00" "\x00\x01" "x" "\x00\x00"s, {"", "x", ""}, ""},
      {"no records", "", {}, ""},
      {"a record cut short", "\x00\x05" "abc"s, {}, "engine: truncated relay frame: a datagram of 5 bytes with only 3 left"},
      {"a lone byte after a whole record", "\x00\x01" "a" "\x07"s, {},
       "engine: truncated relay frame: 1 trailing bytes where a 2-byte length belongs"},
      {"a lone byte", "\x00"s, {}, "engine: truncated relay frame: 1 trailing bytes where a 2-byte length belongs"},
      {"a length reaching past the end", "\x00\x01" "a" "\xff\xff" "bc"s, {},
       "engine: truncated relay frame: a datagram of 65535 bytes with only 2 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = bytes(c.frame);
    auto got = SplitFrame(frame);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
      EXPECT_TRUE(base::Is(got.error(), errRelayFrameTruncated));
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> as_text;
    for (auto d : *got) as_text.emplace_back(d.begin(), d.end());
    EXPECT_EQ(as_text, c.want);
  }
}

TEST(RelayFrame, AppendsLengthPrefixedRecords) {
  std::vector<uint8_t> datagram(148);
  for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(AppendDatagram(frame, datagram));
  ASSERT_EQ(frame.size(), 150u);
  EXPECT_EQ(frame[0], 0x00);
  EXPECT_EQ(frame[1], 0x94);
  EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), frame.begin() + 2));

  std::vector<uint8_t> largest(kRelayMaxDatagram, 0xab);
  ASSERT_TRUE(AppendDatagram(frame, largest));
  ASSERT_TRUE(AppendDatagram(frame, {}));
  EXPECT_EQ(frame[150], 0xff);
  EXPECT_EQ(frame[151], 0xff);

  auto split = SplitFrame(frame);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 3u);
  EXPECT_TRUE(std::ranges::equal((*split)[0], datagram));
  EXPECT_EQ((*split)[1].size(), kRelayMaxDatagram);
  EXPECT_TRUE((*split)[2].empty());

  const size_t before = frame.size();
  std::vector<uint8_t> too_big(kRelayMaxDatagram + 1);
  auto st = AppendDatagram(frame, too_big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "engine: relay datagram of 65536 bytes cannot be length-prefixed (max 65535)");
  EXPECT_EQ(frame.size(), before);
}

}  // namespace
}  // namespace bindstack
