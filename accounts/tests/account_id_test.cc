// What the accounts module reads without asking anyone: the account
// network id, a token's subject, the device binding, a receipt's jti, the
// link URL and the excerpt a refusing answer leaves in an error.
#include <gtest/gtest.h>

#include <regex>

#include "accounts/account_id.h"
#include "accounts/errors.h"
#include "accounts/link.h"
#include "accounts/receipts.h"
#include "base/encoding.h"

namespace accounts {
namespace {

// The expected id is recomputed from its parts, so a change to the "account:" prefix or the cut
// length fails here. An empty account id still gives a well-formed id, not "".
TEST(AccountIDTest, AccountNetworkIDIsNetUnderscoreAndTwelveHexDigits) {
  const std::string a = AccountNetworkID("acct-1");
  EXPECT_TRUE(std::regex_match(a, std::regex("net_[0-9a-f]{12}"))) << a;
  EXPECT_EQ(a, "net_" + base::Sha256Hex("account:acct-1").substr(0, 12));
  EXPECT_NE(a, AccountNetworkID("acct-2"));
  EXPECT_EQ(AccountNetworkID(""), "net_" + base::Sha256Hex("account:").substr(0, 12));
}

// The header and signature parts are never looked at, so "h" and "s" will do. Each malformed token
// gives "" instead of an error: a wrong number of parts, bad base64, an array, or a "sub" that is
// not a string.
TEST(AccountIDTest, TokenSubReadsOnlyThreePartTokensWithAnObjectInTheMiddle) {
  const std::string mid = base::RawBase64URLEncode(R"({"sub":"acct-7","x":1})");
  const std::string padded = base::Base64URLEncode(R"({"sub":"acct-8"})");
  ASSERT_NE(padded.back(), '}');
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {"h." + mid + ".s", "acct-7"},
      {"h." + padded + ".s", "acct-8"},  // trailing "=" tolerated
      {"h." + mid, ""},
      {"h." + mid + ".s.t", ""},
      {"h.!!!.s", ""},
      {"h." + base::RawBase64URLEncode("[1]") + ".s", ""},
      {"h." + base::RawBase64URLEncode(R"({"sub":5})") + ".s", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenSub(c.token), c.want) << c.token;
}

// The hashed text joins its three parts with single newlines and has none at the end.
TEST(AccountIDTest, DeviceBindingIsStableAndSensitiveToEveryCharacter) {
  const std::string b = DeviceBinding("dev-0123456789ab", "KEY=");
  EXPECT_EQ(b, base::Sha256Hex("coravel-device\ndev-0123456789ab\nKEY="));
  EXPECT_EQ(b.size(), 64u);
  EXPECT_EQ(b, DeviceBinding("dev-0123456789ab", "KEY="));
  EXPECT_NE(b, DeviceBinding("dev-0123456789ac", "KEY="));
  EXPECT_NE(b, DeviceBinding("dev-0123456789ab", "KEZ="));
}

TEST(AccountIDTest, ReceiptJTIReadsWithoutVerifying) {
  const std::string claims = base::RawBase64URLEncode(R"({"jti":"j-1","sub":"a"})");
  EXPECT_EQ(ReceiptJTI("x." + claims + ".sig"), "j-1");
  // Two parts are refused even though the claims themselves would read.
  EXPECT_EQ(ReceiptJTI("x." + claims), "");
  EXPECT_EQ(ReceiptJTI("x.%%.sig"), "");
  EXPECT_EQ(ReceiptJTI("x." + base::RawBase64URLEncode("{}") + ".sig"), "");
}

TEST(AccountIDTest, HTTPSLinkURLBracketsNamesWithColons) {
  // An empty name must give no URL at all, not one with an empty host.
  EXPECT_EQ(HTTPSLinkURL(""), "");
  EXPECT_EQ(HTTPSLinkURL("north.example.test"), "https://north.example.test:3738/");
  EXPECT_EQ(HTTPSLinkURL("fd00::1"), "https://[fd00::1]:3738/");
}

TEST(AccountIDTest, BodyExcerptIsShortCleanAndCutAtACharacter) {
  EXPECT_EQ(BodyExcerpt("  {\"error\":\"nope\"}\n"), "{\"error\":\"nope\"}");
  // Each run of blanks, control bytes and invalid UTF-8 shrinks to one space. The literal is split
  // because a hex escape would take the following "d" as another digit.
  EXPECT_EQ(BodyExcerpt("a\r\n\tb\x01\x02 c\xff"
                        "d"),
            "a b c d");
  const std::string huge(8 * 1024 * 1024, 'x');
  const std::string cut = BodyExcerpt(huge);
  EXPECT_EQ(cut, std::string(kBodyExcerptBytes, 'x') + "...");
  // Two-byte characters: the cut never splits one.
  std::string umlauts;
  // 150 characters of two bytes make 300 bytes, enough to force a cut.
  for (int i = 0; i < 150; ++i) umlauts += "\xc3\xa4";
  const std::string u = BodyExcerpt(umlauts);
  ASSERT_TRUE(u.ends_with("..."));
  // Without the three dots an odd length would mean half a character was left.
  EXPECT_EQ((u.size() - 3) % 2, 0u);
  EXPECT_LE(u.size() - 3, kBodyExcerptBytes);
}

}  // namespace
}  // namespace accounts
