// Sign-in receipts against the fake accounts service on loopback: the
// request, the checks of a receipt, the key set's refetch on a key-id miss
// and its cool-down, the keep task, and the plain-http refusal.
#include "accounts/receipts.h"

#include <gtest/gtest.h>

#include <thread>

#include "accounts/account_id.h"
#include "base/encoding.h"
#include "testing/fake_accounts.h"

namespace accounts {
namespace {

using accountstest::FakeAccounts;

constexpr std::string_view kDev = "dev-0123456789ab";
constexpr std::string_view kKey = "mK2bV1Qh0o0b3hDq6yJkKf6Kq0m3e3Zq1y7Zg8mQ1mI=";

// "iat" and "exp" are whole seconds, so times built here can sit exactly on an expiry boundary.
base::WallTime At(int64_t secs) { return base::WallTime(std::chrono::seconds(secs)); }

// Runs the real key fetch and receipt checks against a fake service that signs receipts and serves
// its key set. Counting the requests for that set shows when AccountKeys went to the service and
// when it used the keys it held.
class ReceiptsTest : public ::testing::Test {
 protected:
  // The expected account is the fake's own, so "other-account" can come only from a receipt with
  // another subject.
  std::string Check(AccountKeys* keys, const std::string& token, base::WallTime now,
                    bool expiry = true, std::string_view dev = kDev, std::string_view key = kKey) {
    return VerifySignInReceiptFor(ctx_, keys, token, dev, key, AccountNetworkID(acc_.Subject()),
                                  now, expiry);
  }
  int Fetches() const { return acc_.CountRequests("GET", "/.well-known/jwks.json"); }

  base::Context ctx_;
  FakeAccounts acc_;
};

TEST_F(ReceiptsTest, EachCheckOfAReceiptGivesItsWord) {
  // One key set serves all the rows, which is what makes the fetch count at the end meaningful.
  AccountKeys keys(acc_.URL());
  const auto good = acc_.Spec(kDev, kKey);
  const base::WallTime now = At(good.iat);
  // The changed copy is signed again, so a row fails for the claim it changes and not for a broken
  // signature.
  auto with = [&](auto change) {
    auto s = good;
    change(s);
    return acc_.IssueReceipt(s);
  };
  const std::string token = acc_.IssueReceipt(good);
  const size_t dot = token.rfind('.');
  std::string flipped = token;
  // The fifth character of the signature part is changed, since all six of its bits count. The
  // last of the 86 characters for 64 bytes has four unused bits, so a change there might decode to
  // the same signature.
  flipped[dot + 5] = flipped[dot + 5] == 'A' ? 'B' : 'A';
  // Builds a signature part of exactly n bytes, to test the lengths on either side of 64.
  auto sig_of = [&](size_t n) {
    return token.substr(0, dot + 1) + base::RawBase64URLEncode(std::string(n, '\x01'));
  };
  // Claims swapped under a signature made for other claims.
  const std::string other = with([](auto& s) { s.device_id = "dev-bbbbbbbbbbbb"; });
  const size_t d1 = token.find('.');
  // Takes the header from token, the claims with their leading dot from other, and the last dot
  // with the signature from token. These claims name another device, yet the word is
  // "bad-signature", because the signature is judged before the device.
  const std::string spliced = token.substr(0, d1) +
                              other.substr(other.find('.'), other.rfind('.') - other.find('.')) +
                              token.substr(dot);

  struct Case {
    std::string name;
    std::string token;
    std::string want;
    // With now equal to iat, an exp of iat is already "expired" and iat + 1 is accepted. The row
    // without exp turns the expiry check off and still fails, since Verify requires the claim.
    bool expiry = true;
    std::string_view dev = kDev;
    std::string_view key = kKey;
    std::string account;  // "" the fake's own
  } cases[] = {
      {"good", token, ""},
      {"expiry not judged", with([&](auto& s) { s.exp = good.iat - 10; }), "", false},
      {"exp is now", with([&](auto& s) { s.exp = good.iat; }), "expired"},
      {"exp a second later", with([&](auto& s) { s.exp = good.iat + 1; }), ""},
      {"other device id", token, "key-mismatch", true, "dev-bbbbbbbbbbbb"},
      {"other wireguard key", token, "key-mismatch", true, kDev, "other="},
      {"binding of another key", with([&](auto& s) { s.dev = DeviceBinding(kDev, "x="); }),
       "key-mismatch"},
      {"other account", with([](auto& s) { s.sub = "acct-9"; }), "other-account"},
      {"no account expected", token, "other-account", true, kDev, kKey, "-"},
      {"other issuer", with([](auto& s) { s.iss = "someone"; }), "bad-signature"},
      {"other scope", with([](auto& s) { s.scope = "login"; }), "bad-signature"},
      {"no jti", with([](auto& s) { s.jti = ""; }), "bad-signature"},
      {"no exp", with([](auto& s) { s.exp = 0; }), "bad-signature", false},
      {"HS256", with([](auto& s) { s.alg = "HS256"; }), "bad-signature"},
      {"forged signature", flipped, "bad-signature"},
      {"claims swapped", spliced, "bad-signature"},
      {"63-byte signature", sig_of(63), "bad-signature"},
      {"65-byte signature", sig_of(65), "bad-signature"},
      {"two parts", token.substr(0, dot), "bad-signature"},
  };
  for (const auto& c : cases) {
    // "-" stands for no expected account, because an empty string in the table already means the
    // fake's own.
    const std::string account = c.account == "-"    ? ""
                                : c.account.empty() ? AccountNetworkID(acc_.Subject())
                                                    : c.account;
    EXPECT_EQ(VerifySignInReceiptFor(ctx_, &keys, c.token, c.dev, c.key, account, now, c.expiry),
              c.want)
        << c.name;
  }
  // The first row fetched the set and the others found their key in it or were refused before a
  // key was needed.
  EXPECT_EQ(Fetches(), 1);
}

// The algorithm is read from the header before the key is looked up, so such tokens cause no
// traffic to the service.
TEST_F(ReceiptsTest, AnHS256HeaderIsRefusedWithoutAskingForKeys) {
  AccountKeys keys(acc_.URL());
  auto s = acc_.Spec(kDev, kKey);
  s.alg = "HS256";
  auto v = keys.Verify(ctx_, acc_.IssueReceipt(s));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "not an ES256 token with a kid");
  EXPECT_EQ(Fetches(), 0);
}

// In clock seconds: the first fetch is at 0, a hit at 60 costs nothing, the new key is missed and
// fetched at 61, a stray key id is refused without a fetch at 61 and fetched for once more at 121.
TEST_F(ReceiptsTest, ARotatedKeyIsFoundOnItsFirstReceiptAfterTheCoolDown) {
  base::ManualClock clock;
  AccountKeys keys(acc_.URL(), std::nullopt, &clock);
  auto spec = acc_.Spec(kDev, kKey);
  // now stays fixed while the manual clock moves: that clock times only the fetches, so no receipt
  // expires during the test.
  const base::WallTime now = At(spec.iat);
  const std::string old_receipt = acc_.IssueReceipt(spec);
  ASSERT_EQ(Check(&keys, old_receipt, now), "");
  EXPECT_EQ(Fetches(), 1);

  // A hit a minute later does not use up the refetch.
  clock.Advance(kAccountKeysCooldown);
  ASSERT_EQ(Check(&keys, old_receipt, now), "");
  EXPECT_EQ(Fetches(), 1);

  acc_.RotateKey();
  clock.Advance(base::seconds(1));
  const std::string new_receipt = acc_.IssueReceipt(acc_.Spec(kDev, kKey));
  EXPECT_EQ(Check(&keys, new_receipt, now), "");
  EXPECT_EQ(Fetches(), 2);
  // The second fetch replaced the whole map, so this holds only because the rotated set still
  // publishes the old key.
  EXPECT_EQ(Check(&keys, old_receipt, now), "");

  // An unknown key id within the cool-down: no fetch, refused.
  auto unknown = acc_.Spec(kDev, kKey);
  unknown.kid = "k99";
  const std::string stray = acc_.IssueReceipt(unknown);
  // A set is held and lacks the key, so the word is "bad-signature"; "accounts-keys-unavailable"
  // is kept for when there is no set.
  EXPECT_EQ(Check(&keys, stray, now), "bad-signature");
  EXPECT_EQ(Check(&keys, stray, now), "bad-signature");
  EXPECT_EQ(Fetches(), 2);
  auto v = keys.Verify(ctx_, stray);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "signed by a key zelt-accounts does not publish");
  clock.Advance(kAccountKeysCooldown);
  EXPECT_EQ(Check(&keys, stray, now), "bad-signature");
  // Exactly 60 seconds after the fetch the cool-down is over, so the miss asks again, once.
  EXPECT_EQ(Fetches(), 3);
}

TEST_F(ReceiptsTest, AnUnknownKeyIDTwiceWithinTheCoolDownFetchesOnce) {
  base::ManualClock clock;
  AccountKeys keys(acc_.URL(), std::nullopt, &clock);
  auto s = acc_.Spec(kDev, kKey);
  s.kid = "k42";
  const std::string stray = acc_.IssueReceipt(s);
  // With no set held yet, this first miss does the only fetch and starts the cool-down.
  EXPECT_EQ(Check(&keys, stray, At(s.iat)), "bad-signature");
  // One second short of the 60, so the second miss must be answered from the held set.
  clock.Advance(base::seconds(59));
  EXPECT_EQ(Check(&keys, stray, At(s.iat)), "bad-signature");
  EXPECT_EQ(Fetches(), 1);
}

TEST_F(ReceiptsTest, WithoutAnyKeySetTheWordIsKeysUnavailable) {
  auto s = acc_.Spec(kDev, kKey);
  const std::string token = acc_.IssueReceipt(s);
  EXPECT_EQ(Check(nullptr, token, At(s.iat)), "accounts-keys-unavailable");

  acc_.FailNext(500, "{}", 1, "jwks");
  AccountKeys keys(acc_.URL());
  auto v = keys.Verify(ctx_, token);
  ASSERT_FALSE(v);
  // The error wraps errNoKeys and also keeps the reason the fetch failed, so callers can test the
  // kind and still log the cause.
  EXPECT_TRUE(base::Is(v.error(), errNoKeys));
  EXPECT_EQ(v.error().text(),
            "no zelt-accounts keys held: accounts: GET /.well-known/jwks.json: status 500");
  // Within the cool-down: no second fetch, still unavailable.
  EXPECT_EQ(Check(&keys, token, At(s.iat)), "accounts-keys-unavailable");
  EXPECT_EQ(Fetches(), 1);
}

TEST_F(ReceiptsTest, AKeySetOverPlainHttpFromAnotherHostIsRefused) {
  AccountKeys keys("http://192.0.2.1:9/");
  auto st = keys.Refresh(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "accounts: GET /.well-known/jwks.json: refusing plain http to 192.0.2.1:9: the "
            "sign-in receipt keys go only over https, or to a loopback host");
  auto s = acc_.Spec(kDev, kKey);
  EXPECT_EQ(Check(&keys, acc_.IssueReceipt(s), At(s.iat)), "accounts-keys-unavailable");
  // The refused refresh stored nothing, so the set still counts as missing.
  EXPECT_TRUE(keys.Stale());
}

TEST_F(ReceiptsTest, AKeySetWithoutAUsableP256KeyLeavesThePreviousKeys) {
  AccountKeys keys(acc_.URL());
  // There must be good keys to lose before the bad sets arrive.
  ASSERT_TRUE(keys.Refresh(ctx_));
  auto s = acc_.Spec(kDev, kKey);
  const std::string token = acc_.IssueReceipt(s);

  // 32 bytes is the right length for a P-256 coordinate, so the rows fail on the curve's name or
  // on the point, not on the size.
  const std::string x = base::RawBase64URLEncode(std::string(32, '\x11'));
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"keys":[{"kty":"EC","crv":"P-384","kid":"k1","x":")" + x + R"(","y":")" + x + "\"}]}",
       "accounts: the JWKS holds no P-256 key"},
      // A point that is not on the curve.
      {R"({"keys":[{"kty":"EC","crv":"P-256","kid":"k1","x":")" + x + R"(","y":")" + x + "\"}]}",
       "accounts: the JWKS holds no P-256 key"},
      {R"({"keys":[]})", "accounts: the JWKS holds no P-256 key"},
      {"not json", "accounts: the JWKS will not read: the body is not JSON"},
  };
  for (const auto& c : cases) {
    acc_.SetJWKS(c.body);
    auto st = keys.Refresh(ctx_);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().text(), c.want);
    // The old receipt still verifies after each bad answer, which shows that a set is parsed in
    // full before it replaces the held one.
    EXPECT_EQ(Check(&keys, token, At(s.iat)), "") << c.body;
  }
}

TEST_F(ReceiptsTest, KeepRefreshesWhenStaleAndLogsAFailure) {
  base::ManualClock clock;
  auto keys = NewAccountKeys(acc_.URL(), std::nullopt, &clock);
  acc_.FailNext(503, "{}", 1, "jwks");
  std::mutex mu;
  std::vector<std::string> lines;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The thread takes its own copy of the context; the log lines are shared with the test and need
  // mu.
  std::thread keep([&, c = ctx] {
    keys->Keep(c, base::seconds(60), [&](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  });
  // Waits until Keep is blocked on the clock. By then its first refresh has failed and been
  // logged, and the next Advance is sure to find it waiting.
  ASSERT_TRUE(clock.AwaitBlocked(1));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "accounts: the sign-in receipt keys could not be refreshed: accounts: GET "
              "/.well-known/jwks.json: status 503");
  }
  EXPECT_TRUE(keys->Stale());
  // One tick later the set is still missing, so Keep tries again, and the queued failure has been
  // used up.
  clock.Advance(base::seconds(60));
  ASSERT_TRUE(clock.AwaitBlocked(1));
  EXPECT_FALSE(keys->Stale());
  EXPECT_EQ(Fetches(), 2);
  // Fresh keys are not fetched again until the hour is up.
  for (int i = 0; i < 59; ++i) {
    clock.Advance(base::seconds(60));
    ASSERT_TRUE(clock.AwaitBlocked(1));
  }
  EXPECT_EQ(Fetches(), 2);
  // The last fetch was one tick in. The 59 ticks above made the set 59 minutes old; this one makes
  // it exactly an hour, which already counts as stale.
  clock.Advance(base::seconds(60));
  ASSERT_TRUE(clock.AwaitBlocked(1));
  EXPECT_EQ(Fetches(), 3);
  // Must come before the join, as Keep returns only when its context ends.
  cancel();
  keep.join();
  std::lock_guard lk(mu);
  // Still the one line from the first failure: successful refreshes log nothing.
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ReceiptsTest, SignInReceiptAsksWithTheTokenAndGivesAVerifiableReceipt) {
  auto r = SignInReceipt(ctx_, acc_.URL() + "/", acc_.AccountToken(), "grant-1", kDev, kKey);
  ASSERT_TRUE(r) << r.error().text();
  AccountKeys keys(acc_.URL());
  // Expiry is judged against the real time here, as a caller would do it.
  EXPECT_EQ(Check(&keys, *r, std::chrono::system_clock::now()), "");
  EXPECT_FALSE(ReceiptJTI(*r).empty());

  auto reqs = acc_.Requests();
  ASSERT_FALSE(reqs.empty());
  // The first request is the receipt's POST; the key set's GET came later, from Check.
  const auto& q = reqs.front();
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/signin-receipt");
  EXPECT_EQ(q.header.Get("Authorization"), "Bearer " + acc_.AccountToken());
  EXPECT_EQ(q.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(q.header.Get("Accept"), "application/json");
  EXPECT_EQ(q.header.Get("User-Agent"), "coravel");
  // The body is compared as text, so the order of its members is fixed as well.
  EXPECT_EQ(q.body, R"({"device":"grant-1","device_id":"dev-0123456789ab","wg_public_key":")" +
                        std::string(kKey) + "\"}");

  struct Case {
    int status;
    std::string body;
    // A refusal shows the "error" word of its body, or the standard phrase for the status when the
    // body is empty. A 200 is not enough by itself: without a receipt it is still an error.
    std::string want;
  } cases[] = {
      {502, "", "accounts: POST /signin-receipt: 502 Bad Gateway"},
      {429, R"({"error":"slow-down"})", "accounts: POST /signin-receipt: 429 slow-down"},
      {200, R"({"receipt":""})", "accounts: POST /signin-receipt: the response carries no receipt"},
      {200, "[", "accounts: POST /signin-receipt: parse the response: the answer is not JSON"},
  };
  for (const auto& c : cases) {
    acc_.FailNext(c.status, c.body, 1, "signin");
    // The grant may be empty; these failures come from the queued answers.
    auto f = SignInReceipt(ctx_, acc_.URL(), acc_.AccountToken(), "", kDev, kKey);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), c.want);
  }
  auto refused = SignInReceipt(ctx_, acc_.URL(), "nope", "", kDev, kKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "accounts: POST /signin-receipt: 401 bad-token");
  auto plain = SignInReceipt(ctx_, "http://192.0.2.1:9", acc_.AccountToken(), "", kDev, kKey);
  ASSERT_FALSE(plain);
  // The account token is held to the same rule as the key set, https or a loopback host.
  EXPECT_NE(plain.error().text().find("refusing plain http to 192.0.2.1:9"), std::string::npos);
}

}  // namespace
}  // namespace accounts
