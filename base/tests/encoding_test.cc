/*
 * Checks the base64, hex, hash, random and comparison helpers against fixed inputs, mostly as
 * tables walked by a loop. Decoders return a Result: a success is compared through value(), a
 * refusal through the exact error text, which for base64 includes the offset of the offending
 * byte. The three base64 forms differ in two alphabet characters and in whether padding is
 * required, so a text valid in one is often a refusal case for another.
 */
#include "base/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace base {
namespace {

using ::testing::StartsWith;

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string_view bytes, std, url, raw_url;
  };
  // The lengths cover each remainder modulo three: one byte gives two digits, two give three,
  // three give four, and the padded forms fill up to four with '='. The bytes FB FF split into the
  // six-bit values 62, 63 and 60, which reach the two characters that differ: "+/8" against "-_8".
  // The zero bytes need an explicit length, since a view made from the bare literal would stop at
  // the first one.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8=", "-_8"},
      {std::string_view("\x00\x00\x00", 3), "AAAA", "AAAA", "AAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.std);
    EXPECT_EQ(Base64URLEncode(c.bytes), c.url);
    EXPECT_EQ(RawBase64URLEncode(c.bytes), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std).value(), c.bytes) << c.std;
    EXPECT_EQ(Base64URLDecode(c.url).value(), c.bytes) << c.url;
    EXPECT_EQ(RawBase64URLDecode(c.raw_url).value(), c.bytes) << c.raw_url;
  }
  // A WireGuard key: 32 bytes, 44 characters.
  const std::string key(32, '\x42');
  EXPECT_EQ(Base64Decode(Base64Encode(key)).value(), key);
  // Thirty of the 32 bytes make ten full groups, 40 characters; the last two bytes make three
  // digits and one '='.
  EXPECT_EQ(Base64Encode(key).size(), 44u);
}

TEST(Base64, RefusesAllButTheCanonicalForm) {
  // "Zh==" carries the same first eight bits as "Zg==", but 'h' is 33 (100001) where 'g' is 32
  // (100000), so an unused bit is set. Accepting it would give one byte string two spellings.
  // "Zm9=" fails likewise beside "Zm8=".
  const std::string_view std_bad[] = {
      "Zg",       "Zg=",      "Zg===", "Zh==",     "Zm9=",  // padding, trailing bits
      "Zm9v\n",   " Zm9v",    "Zm 9v", "Zm9v\r\n",          // whitespace
      "Zg==Zg==", "Zm9v====", "=",     "Z===",     "Z",     // misplaced padding, lengths
      "-_8=",     "Zm9v*",                                  // other alphabets
  };
  for (std::string_view t : std_bad) {
    auto r = Base64Decode(t);
    EXPECT_FALSE(r) << "accepted \"" << t << "\"";
    // EXPECT_FALSE lets the loop go on after a failure, so error() is read only when there is one.
    if (!r) {
      EXPECT_THAT(r.error().text(), StartsWith("illegal base64 data at input byte "));
    }
  }
  for (std::string_view t : {"-_8", "+/8=", "Zh==", "Zg=", " Zg=="}) {
    EXPECT_FALSE(Base64URLDecode(t)) << "accepted \"" << t << "\"";
  }
  // Here padding itself is the mistake. A lone "Z" holds six bits, too few for a byte, and "Zh"
  // again has a set unused bit.
  for (std::string_view t : {"Zg==", "Zg=", "+/8", "Z", "Zh", "Zm8 "}) {
    EXPECT_FALSE(RawBase64URLDecode(t)) << "accepted \"" << t << "\"";
  }
}

// Bytes 0x80-0xFF are in no variant's alphabet; each is refused where it
// stands, wherever it stands, and never read as a digit.
TEST(Base64, RefusesBytesOutsideTheAlphabetAtTheirOffset) {
  using Decoder = Result<std::string> (*)(std::string_view);
  struct Case {
    std::string_view variant;
    // The three decoders share one signature, so a plain function pointer lets a single table
    // drive them.
    Decoder decode;
    std::string_view text;
    // Zero-based offset the error must name. "Zg=\xBF" gives 3, where the second '=' was due, and
    // "Zg==" gives 2 in the raw form, its first '='.
    int at;
  };
  // The literal with \x80 is split in two because a hex escape swallows every hex digit after it,
  // and 'A' is one.
  const Case cases[] = {
      {"std", Base64Decode, "AAA\xFF", 3},  // once read as "AAA/"
      {"std", Base64Decode,
       "\x80"
       "AAA",
       0},
      {"std", Base64Decode, "Zm9v\xC3\xA9\xC3\xA9", 4},
      {"std", Base64Decode, "Zg=\xBF", 3},
      {"std", Base64Decode, "Zm9vYmFy\xFF", 8},
      {"std", Base64Decode, "AA-A", 2},
      {"url", Base64URLDecode, "AAA\xFF", 3},
      {"url", Base64URLDecode, "-_8\xAF", 3},
      {"url", Base64URLDecode, "Zg=\xFE", 3},
      {"url", Base64URLDecode, "AA+A", 2},
      {"raw", RawBase64URLDecode, "AAA\xFF", 3},
      {"raw", RawBase64URLDecode, "Zm\xE9", 2},
      {"raw", RawBase64URLDecode, "AAAA\x80\x80", 4},
      {"raw", RawBase64URLDecode, "Zg==", 2},
  };
  for (const Case& c : cases) {
    auto r = c.decode(c.text);
    // Must be an ASSERT, as error() is read next. The message, with its r.value(), is evaluated
    // only when the assertion fails, which is when r does hold a value.
    ASSERT_FALSE(r) << c.variant << " accepted " << HexEncode(c.text) << " as "
                    << HexEncode(r.value());
    EXPECT_EQ(r.error().text(), fmt::format("illegal base64 data at input byte {}", c.at))
        << c.variant << " " << HexEncode(c.text);
  }
  // The counter is an int so that it can pass 0xFF and end the loop; an 8-bit one would wrap.
  for (int b = 0x80; b <= 0xFF; ++b) {
    const std::string text = "AAA" + std::string(1, static_cast<char>(b));
    for (Decoder d : {Base64Decode, Base64URLDecode, RawBase64URLDecode}) {
      auto r = d(text);
      ASSERT_FALSE(r) << "accepted AAA\\x" << HexEncode(text.substr(3));
      EXPECT_EQ(r.error().text(), "illegal base64 data at input byte 3");
    }
  }
}

TEST(Hex, LowerCaseOutGoErrorsIn) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\xAB\xFF", 3)), "00abff");
  EXPECT_EQ(HexDecode("00abff").value(), std::string_view("\x00\xAB\xFF", 3));
  EXPECT_EQ(HexDecode("00ABFF").value(), std::string_view("\x00\xAB\xFF", 3));
  EXPECT_EQ(HexDecode("").value(), "");
  struct Case {
    std::string_view in, err;
  };
  // A bad byte is reported as a code point, so E9 becomes U+00E9 and is quoted as its two UTF-8
  // bytes, C3 A9. The newline is not printable and gets no quoted form.
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"ab\n", "encoding/hex: invalid byte: U+000A"},
      {"\xE9", "encoding/hex: invalid byte: U+00E9 '\xC3\xA9'"},
  };
  for (const Case& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(Fnv1a, KnownVectors) {
  // With no input no round runs, so the result is the FNV offset basis itself.
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
  // Bytes above 0x7f are hashed as unsigned values.
  EXPECT_EQ(Fnv1a32("\xFF"), (0x811c9dc5u ^ 0xFFu) * 16777619u);
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto raw = Sha256("abc");
  // The first and last raw bytes must match the ends of the hex digest above, "ba" and "ad", which
  // pins the byte order.
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

TEST(RandomBytes, GivesFreshBytesOfTheLength) {
  EXPECT_EQ(RandomBytes(0), "");
  const std::string a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two independent 32-byte draws coincide with probability 2^-256, so this does not fail by
  // chance.
  EXPECT_NE(a, b);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token-abc", "token-abc"));
  // This pair differs only in its last byte, and the next is a strict prefix, so comparing just
  // the common length would not pass.
  EXPECT_FALSE(ConstantTimeEqual("token-abc", "token-abd"));
  EXPECT_FALSE(ConstantTimeEqual("token-abc", "token-ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

}  // namespace
}  // namespace base
