// The relay frame codec: records in and out, and the damaged frames that
// split into nothing.
#include "bindstack/relay_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bindstack {
namespace {

// Takes the length from the view, so zero bytes inside a frame are kept.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RelayFrame, SplitsRecordsOrRefusesTheWholeFrame) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    // The literals below carry the s suffix because they hold zero bytes, at which a plain literal
    // would end. They are also cut into pieces so that a hex escape does not swallow letters after
    // it: in one piece, \x03 followed by abc would read as a single escape.
    std::string frame;
    std::vector<std::string> want;
    std::string err;  // "" when it splits
  } cases[] = {
      {"two records",
       "\x00\x03"
       "abc"
       "\x00\x01"
       "d"s,
       {"abc", "d"},
       ""},
      {"an empty record", "\x00\x00"s, {""}, ""},
      {"empty records around one",
       "\x00\x00"
       "\x00\x01"
       "x"
       "\x00\x00"s,
       {"", "x", ""},
       ""},
      {"no records", "", {}, ""},
      {"a record cut short",
       "\x00\x05"
       "abc"s,
       {},
       "engine: truncated relay frame: a datagram of 5 bytes with only 3 left"},
      {"a lone byte after a whole record",
       "\x00\x01"
       "a"
       "\x07"s,
       {},
       "engine: truncated relay frame: 1 trailing bytes where a 2-byte length belongs"},
      {"a lone byte",
       "\x00"s,
       {},
       "engine: truncated relay frame: 1 trailing bytes where a 2-byte length belongs"},
      {"a length reaching past the end",
       "\x00\x01"
       "a"
       "\xff\xff"
       "bc"s,
       {},
       "engine: truncated relay frame: a datagram of 65535 bytes with only 2 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = bytes(c.frame);
    auto got = SplitFrame(frame);
    // One bad record costs the whole frame, even after good ones. In 00 01 a 07 the first record
    // takes three bytes and leaves one, too few for a length; in 00 01 a ff ff b c the second
    // length claims 65535 bytes with 2 left.
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
      // The text pins the numbers reported, while this check holds the error to the sentinel that
      // callers can test for.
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
  // Neighbouring bytes differ, so a payload shifted by even one place fails the comparison below.
  for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(AppendDatagram(frame, datagram));
  ASSERT_EQ(frame.size(), 150u);
  EXPECT_EQ(frame[0], 0x00);
  // The length is big-endian: 148 is 0x0094, high byte first.
  EXPECT_EQ(frame[1], 0x94);
  EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), frame.begin() + 2));

  // An empty datagram still adds its two length bytes, and splits back into an empty record
  // instead of vanishing.
  ASSERT_TRUE(AppendDatagram(frame, {}));
  auto split = SplitFrame(frame);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 2u);
  EXPECT_TRUE(std::ranges::equal((*split)[0], datagram));
  EXPECT_TRUE((*split)[1].empty());
}

// A frame is one session message: no record may take it past the largest
// message a session carries, which is the size the far side reads into.
TEST(RelayFrame, NeverGrowsPastTheLargestSessionMessage) {
  // Each record costs its datagram plus two length bytes. With a 32768-byte message the largest
  // datagram is therefore 32766, and a frame of 150 has room for 32616, since 150 + 2 + 32616 =
  // 32768. A datagram that could fit no frame at all gets the "cannot be framed" error; one that
  // is only too big for what is left gets the "does not fit" error.
  struct Case {
    std::string name;
    size_t frame, datagram;
    std::string err;  // "" when it is appended
  } cases[] = {
      {"the largest datagram alone", 0, kRelayMaxDatagram, ""},
      {"one byte more", 0, kRelayMaxDatagram + 1,
       "engine: relay datagram of 32767 bytes cannot be framed (max 32766)"},
      {"a datagram that fills the frame exactly", 150, kRelayMaxMessage - 152, ""},
      {"one byte past the end", 150, kRelayMaxMessage - 151,
       "engine: relay datagram of 32617 bytes does not fit a frame of 150 bytes (max 32768)"},
      {"an empty record in a full frame", kRelayMaxMessage, 0,
       "engine: relay datagram of 0 bytes does not fit a frame of 32768 bytes (max 32768)"},
      {"the largest a record's length can say", 0, 65535,
       "engine: relay datagram of 65535 bytes cannot be framed (max 32766)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler is no valid run of records (0x1111 would claim 4369 bytes), so the rows that
    // succeed show that appending goes by the frame's size and does not parse what it holds.
    std::vector<uint8_t> frame(c.frame, 0x11);
    auto st = AppendDatagram(frame, std::vector<uint8_t>(c.datagram, 0xab));
    // FitsFrame must give the same answer as AppendDatagram in every row, or a caller that asks
    // first would be misled.
    EXPECT_EQ(FitsFrame(c.frame, c.datagram), c.err.empty());
    if (!c.err.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.err);
      EXPECT_EQ(frame.size(), c.frame) << "a refused record leaves the frame as it was";
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_LE(frame.size(), kRelayMaxMessage);
    EXPECT_EQ(frame.size(), c.frame + 2 + c.datagram);
  }
}

}  // namespace
}  // namespace bindstack
