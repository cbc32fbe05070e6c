// Sign-in receipts: the request, the key set with its refresh rules, and
// ES256 verification with OpenSSL.
#include "accounts/receipts.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/account_id.h"
#include "accounts/book_keeper.h"
#include "accounts/internal.h"
#include "base/encoding.h"
#include "egress/http_client.h"
#include "egress/secret_road.h"
#include "http/message.h"
#include "http/url.h"

namespace accounts {

using namespace internal;

// Gets sign-in receipts from the accounts service and decides whether a receipt admits a device.
// SignInReceipt fetches one for a device and its key. On the checking side, AccountKeys holds the
// published keys under mu_: Keep refreshes them on a schedule, key looks one up and may refetch on
// a miss, and Verify uses it to check the signature before it reads the claims.
// VerifySignInReceiptFor then compares those claims with the device, its key, the account's
// network and the time. errNoKeys travels through that chain so that "no keys yet" stays apart
// from "bad receipt".
const base::Error errNoKeys = base::NewSentinel("no zelt-accounts keys held");

// Owns one EVP_PKEY and frees it once. Copying is deleted because two owners would free the same
// key twice. Keys are shared through shared_ptr, so a key in use for a check outlives its removal
// from the key set.
struct ReceiptKey {
  explicit ReceiptKey(EVP_PKEY* k) : pkey(k) {}
  ~ReceiptKey() { EVP_PKEY_free(pkey); }
  ReceiptKey(const ReceiptKey&) = delete;
  ReceiptKey& operator=(const ReceiptKey&) = delete;
  EVP_PKEY* pkey;
};

namespace {

constexpr std::string_view kJWKSPath = "/.well-known/jwks.json";
constexpr size_t kCoord = 32;  // bytes of a P-256 coordinate

// The three "."-separated parts of a token, or none.
std::optional<std::array<std::string_view, 3>> Parts(std::string_view token) {
  const size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
    return std::nullopt;
  return std::array<std::string_view, 3>{token.substr(0, a), token.substr(a + 1, b - a - 1),
                                         token.substr(b + 1)};
}

// Gives no reason for a failure; each caller has its own words for the part that would not read.
std::optional<nlohmann::json> DecodePart(std::string_view part) {
  auto raw = base::RawBase64URLDecode(part);
  if (!raw) return std::nullopt;
  auto obj = ParseObject(*raw);
  if (!obj) return std::nullopt;
  return std::move(*obj);
}

// A P-256 public key from its big-endian coordinates; none when they are
// too long or the point is not on the curve.
std::shared_ptr<const ReceiptKey> KeyFromXY(std::string_view x, std::string_view y) {
  if (x.size() > kCoord || y.size() > kCoord || x.empty() || y.empty()) return nullptr;
  // An uncompressed point is the byte 0x04 followed by x and y at full width, 65 bytes here. A
  // shorter coordinate is padded in front, as the numbers are big-endian: a 31-byte x gets one
  // zero byte before it.
  std::string point(1, '\x04');
  point.append(kCoord - x.size(), '\0').append(x);
  point.append(kCoord - y.size(), '\0').append(y);

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  // The builder keeps only references to pushed strings until OSSL_PARAM_BLD_to_param copies them,
  // so point must stay alive and unchanged up to that call.
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    params = OSSL_PARAM_BLD_to_param(bld);
  }
  if (params) ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  // A failed step above skips the later ones and leaves their pointers null, which these free
  // functions accept. One clean-up therefore serves every path.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!pkey) return nullptr;
  // The shared_ptr takes over pkey before the curve check, so a key that fails it is freed on
  // return.
  auto key = std::make_shared<const ReceiptKey>(pkey);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  const bool on_curve = check && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  return on_curve ? key : nullptr;
}

// r || s (32 bytes each) over SHA-256 of msg.
bool VerifyES256(const ReceiptKey& key, std::string_view msg, std::string_view sig) {
  // The token carries the signature as two raw 32-byte numbers, while EVP_DigestVerify expects
  // DER. The steps below split the 64 bytes, wrap them in an ECDSA_SIG and encode that.
  if (sig.size() != 2 * kCoord) return false;
  ECDSA_SIG* es = ECDSA_SIG_new();
  if (!es) return false;
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), kCoord, nullptr);
  BIGNUM* s =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + kCoord, kCoord, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s, and freeing es frees them. When it was
  // not reached or failed, they still belong to this function and are freed by hand.
  if (!r || !s || ECDSA_SIG_set0(es, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    return false;
  }
  unsigned char* der = nullptr;
  // With der null, i2d_ECDSA_SIG allocates the buffer itself, hence the OPENSSL_free at the end.
  const int der_len = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  if (der_len <= 0) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value for an
  // error, so only a comparison with 1 is right; a plain truth test would accept errors.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.pkey) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(der_len),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

using KeyMap = std::map<std::string, std::shared_ptr<const ReceiptKey>>;

base::Result<KeyMap> ParseJWKS(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  base::Error why;
  if (j.is_discarded()) {
    why = base::Error("the body is not JSON");
  } else if (!j.is_object()) {
    why = base::Error("the body is not a JSON object");
  } else if (auto k = j.find("keys"); k != j.end() && !k->is_null() && !k->is_array()) {
    why = base::Error("\"keys\" is not a list");
  }
  if (why) return base::Fail(base::Wrapf(why, "accounts: the JWKS will not read: {}", why));
  KeyMap out;
  // An absent or null "keys" passes the type checks above and ends in the "no P-256 key" error
  // below.
  auto list = j.find("keys");
  if (list != j.end() && list->is_array()) {
    for (const auto& k : *list) {
      // An entry that cannot be used is skipped, not fatal, so a set that also lists other key
      // types still yields its P-256 keys.
      if (!k.is_object()) continue;
      auto str = [&](const char* name) {
        auto it = k.find(name);
        return it != k.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      if (str("kty") != "EC" || str("crv") != "P-256" || str("kid").empty()) continue;
      auto x = base::RawBase64URLDecode(str("x"));
      auto y = base::RawBase64URLDecode(str("y"));
      if (!x || !y) continue;
      auto key = KeyFromXY(*x, *y);
      if (!key) continue;
      // When two usable entries share a kid, the later one wins.
      out[str("kid")] = std::move(key);
    }
  }
  // An empty result is an error, so Refresh cannot replace a working key set with an empty one.
  if (out.empty()) return base::Failf("accounts: the JWKS holds no P-256 key");
  return out;
}

}  // namespace

std::string DeviceBinding(std::string_view device_id, std::string_view wg_public_key) {
  // The newlines keep the fields apart: without them "ab" with "c" and "a" with "bc" would hash
  // the same text. VerifySignInReceiptFor compares this value with the receipt's "dev" claim, so
  // any change to the format makes existing receipts mismatch.
  return base::Sha256Hex(fmt::format("coravel-device\n{}\n{}", device_id, wg_public_key));
}

// Reads the id without checking the signature, so it says what the token claims and proves
// nothing; Verify does the checking.
std::string ReceiptJTI(std::string_view token) {
  auto parts = Parts(token);
  if (!parts) return "";
  auto claims = DecodePart((*parts)[1]);
  if (!claims) return "";
  auto jti = StringField(*claims, "jti");
  return jti ? *jti : "";
}

base::Result<std::string> SignInReceipt(const base::Context& ctx, std::string_view accounts_url,
                                        std::string_view account_token, std::string_view grant,
                                        std::string_view device_id, std::string_view wg_public_key,
                                        std::optional<http::Client> http) {
  constexpr std::string_view kWhat = "accounts: POST /signin-receipt";
  auto fail = [&](const base::Error& e) -> base::Result<std::string> {
    return base::Fail(base::Wrapf(e, "{}: {}", kWhat, e));
  };
  http::Client client = http ? std::move(*http) : egress::DefaultHTTPClient();
  nlohmann::ordered_json j;
  j["device"] = std::string(grant);
  j["device_id"] = std::string(device_id);
  j["wg_public_key"] = std::string(wg_public_key);
  std::string payload;
  try {
    // Throws on strings that are not valid UTF-8; the error then leaves through fail like the
    // others.
    payload = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(base::Error(e.what()));
  }
  auto url = http::ParseURL(AccountsBase(accounts_url) + "/signin-receipt");
  if (!url) return fail(url.error());
  if (auto st = egress::CheckSecretRoad(*url, kAccountTokens, "accounts"); !st)
    return fail(st.error());
  http::Request req = http::NewRequest("POST", *url, std::move(payload));
  req.header.Set("Authorization", fmt::format("Bearer {}", account_token));
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", "coravel");
  auto res = client.Do(ctx, req);
  if (!res) return fail(res.error());
  auto body = ReadUpTo(*res->body, kMaxAccountsAnswer);
  (void)res->body->Close();
  if (!body) return base::Fail(base::Wrapf(body.error(), "{}: read: {}", kWhat, body.error()));
  // The status is judged only after the body is read, because the reason for a refusal is in the
  // body.
  if (res->status_code != http::kStatusOK) {
    std::string reason = ReasonOf(*body);
    if (reason.empty()) reason = std::string(http::StatusText(res->status_code));
    return base::Failf("{}: {} {}", kWhat, res->status_code, reason);
  }
  auto obj = ParseObject(*body);
  base::Result<std::string> receipt =
      obj ? StringField(*obj, "receipt") : base::Result<std::string>(base::Fail(obj.error()));
  if (!receipt) {
    return base::Fail(
        base::Wrapf(receipt.error(), "{}: parse the response: {}", kWhat, receipt.error()));
  }
  // An absent, null or empty "receipt" arrives here as "", which StringField does not treat as a
  // failure.
  if (receipt->empty()) return base::Failf("{}: the response carries no receipt", kWhat);
  return std::move(*receipt);
}

AccountKeys::AccountKeys(std::string_view url, std::optional<http::Client> http, base::Clock* clock)
    : url_(AccountsBase(url)),
      http_(http ? std::move(*http) : egress::DefaultHTTPClient()),
      clock_(clock) {}

AccountKeys::~AccountKeys() = default;

std::shared_ptr<AccountKeys> NewAccountKeys(std::string_view url, std::optional<http::Client> http,
                                            base::Clock* clock) {
  return std::make_shared<AccountKeys>(url, std::move(http), clock);
}

// Fetches and parses without holding mu_, then swaps the set in under the lock, so lookups do not
// wait for the network. Any failure returns before the swap and leaves the old keys and their
// times as they were.
base::Status AccountKeys::Refresh(const base::Context& ctx) {
  const std::string what = fmt::format("accounts: GET {}", kJWKSPath);
  auto fail = [&](const base::Error& e) -> base::Status {
    return base::Fail(base::Wrapf(e, "{}: {}", what, e));
  };
  auto url = http::ParseURL(url_ + std::string(kJWKSPath));
  if (!url) return fail(url.error());
  // No secret goes out, but what comes back decides who is admitted.
  if (auto st = egress::CheckSecretRoad(*url, "the sign-in receipt keys", "accounts"); !st)
    return fail(st.error());
  http::Request req = http::NewRequest("GET", *url);
  req.body = nullptr;
  req.header.Set("Accept", "application/json");
  req.header.Set("User-Agent", "coravel");
  http::Client client = http_;
  auto res = client.Do(ctx, req);
  if (!res) return fail(res.error());
  auto body = ReadUpTo(*res->body, kMaxAccountsAnswer);
  (void)res->body->Close();
  if (!body) return base::Fail(base::Wrapf(body.error(), "{}: read: {}", what, body.error()));
  if (res->status_code != http::kStatusOK)
    return base::Failf("{}: status {}", what, res->status_code);
  auto keys = ParseJWKS(*body);
  if (!keys) return base::Fail(keys.error());
  const base::SteadyTime now = clock().Now();
  std::lock_guard lk(mu_);
  keys_ = std::move(*keys);
  fetched_at_ = now;
  // A successful refresh also starts the cool-down, so an unknown kid right after it does not
  // fetch the set again.
  last_refetch_ = now;
  return base::Ok();
}

// True until the first successful fetch. A failed refresh does not move fetched_at_, so the set
// stays stale and Keep tries again on its next tick.
bool AccountKeys::Stale() const {
  const base::SteadyTime now = clock().Now();
  std::lock_guard lk(mu_);
  return !keys_ || now - fetched_at_ >= kAccountKeysRefresh;
}

// Blocks until ctx is done, so it needs a thread of its own. The first check comes at once, before
// any wait.
void AccountKeys::Keep(const base::Context& ctx, base::Duration tick, const LogFunc& logf) {
  if (tick <= base::Duration::zero()) tick = kAccountKeysTick;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // done is set under m, so the signal cannot slip in between the waiter's test of done and its
  // sleep. reg is declared after m, cv and done and is therefore destroyed before them, which
  // matters because the callback refers to all three.
  auto reg = ctx.OnDone([&] {
    {
      std::lock_guard lk(m);
      done = true;
    }
    cv.notify_all();
  });
  while (!ctx.Done()) {
    if (Stale()) {
      auto st = Refresh(ctx);
      // A refresh that fails once ctx is done is not logged, since stopping is reason enough for
      // it.
      if (!st && logf && !ctx.Done()) {
        logf(fmt::format("accounts: the sign-in receipt keys could not be refreshed: {}",
                         st.error()));
      }
    }
    std::unique_lock lk(m);
    if (clock().WaitFor(lk, cv, tick, [&] { return done; })) break;
  }
}

// Looks the kid up, and on a miss may refetch the set once and look again. The two errors differ
// on purpose: errNoKeys when no set is held, the other when a set is held but lacks the kid.
base::Result<std::shared_ptr<const ReceiptKey>> AccountKeys::key(const base::Context& ctx,
                                                                 const std::string& kid) {
  bool claimed = false;
  {
    const base::SteadyTime now = clock().Now();
    std::lock_guard lk(mu_);
    if (keys_) {
      if (auto it = keys_->find(kid); it != keys_->end()) return it->second;
    }
    // Only a miss claims the refetch, and at most once per cool-down.
    if (!last_refetch_ || now - *last_refetch_ >= kAccountKeysCooldown) {
      // The time is noted before the lock is released, so other misses in the meantime do not
      // start a fetch as well. It stays noted if the fetch fails, so failures are held to the
      // cool-down too.
      last_refetch_ = now;
      claimed = true;
    }
    if (!claimed && !keys_) return base::Fail(errNoKeys);
  }
  if (claimed) {
    // Refresh locks mu_ itself, which is why the block above had to end first. If it fails while
    // an older set is held, the lookup runs on that set.
    auto st = Refresh(ctx);
    std::lock_guard lk(mu_);
    if (keys_) {
      if (auto it = keys_->find(kid); it != keys_->end()) return it->second;
    } else {
      const base::Error why = st ? base::Error("no key set") : st.error();
      return base::Fail(base::Wrapf(errNoKeys, "{}: {}", errNoKeys, why));
    }
  }
  return base::Failf("signed by a key zelt-accounts does not publish");
}

base::Result<SignInReceiptClaims> AccountKeys::Verify(const base::Context& ctx,
                                                      std::string_view token) {
  auto parts = Parts(token);
  if (!parts) return base::Failf("not a JWT");
  auto header = DecodePart((*parts)[0]);
  if (!header) return base::Failf("the header will not read");
  auto alg = StringField(*header, "alg");
  auto kid = StringField(*header, "kid");
  if (!alg || !kid || *alg != "ES256" || kid->empty())
    return base::Failf("not an ES256 token with a kid");
  auto sig = base::RawBase64URLDecode((*parts)[2]);
  // The form of the signature is checked before the key is looked up, so a malformed token cannot
  // cause a fetch.
  if (!sig || sig->size() != 2 * kCoord) return base::Failf("the signature will not read");
  auto key = this->key(ctx, *kid);
  if (!key) return base::Fail(key.error());
  // The signature covers the encoded header, the "." and the encoded claims exactly as sent. Parts
  // of 20 and 100 characters give the first 121 characters of the token.
  const std::string_view signed_part = token.substr(0, (*parts)[0].size() + 1 + (*parts)[1].size());
  if (!VerifyES256(**key, signed_part, *sig)) return base::Failf("the signature does not verify");
  auto claims = DecodePart((*parts)[1]);
  if (!claims) return base::Failf("the claims will not read");
  SignInReceiptClaims c;
  for (auto [name, field] : {std::pair{"sub", &c.sub}, std::pair{"scope", &c.scope},
                             std::pair{"device_id", &c.device_id}, std::pair{"dev", &c.dev},
                             std::pair{"jti", &c.jti}, std::pair{"iss", &c.iss}}) {
    auto v = StringField(*claims, name);
    if (!v) return base::Failf("the claims will not read");
    *field = std::move(*v);
  }
  for (auto [name, field] : {std::pair{"iat", &c.iat}, std::pair{"exp", &c.exp}}) {
    auto it = claims->find(name);
    // An absent or null number leaves its field untouched. For "exp" that matters below, where 0
    // counts as missing; "iat" is not required.
    if (it == claims->end() || it->is_null()) continue;
    if (!it->is_number_integer()) return base::Failf("the claims will not read");
    *field = it->get<int64_t>();
  }
  if (c.iss != "zelt-accounts") return base::Failf("not issued by zelt-accounts");
  // The scope must match even though the signature is good, so a token the same keys signed for
  // another use does not pass.
  if (c.scope != "signin-receipt") return base::Failf("not a sign-in receipt");
  if (c.sub.empty() || c.device_id.empty() || c.dev.empty() || c.jti.empty() || c.exp == 0)
    return base::Failf("a claim is missing");
  return c;
}

// Returns "" when the receipt holds, otherwise the reason for refusing it. The expiry comes last,
// so a receipt that is both expired and for another device reports the mismatch.
std::string VerifySignInReceiptFor(const base::Context& ctx, AccountKeys* keys,
                                   std::string_view token, std::string_view device_id,
                                   std::string_view wg_public_key,
                                   std::string_view account_network_id, base::WallTime now,
                                   bool check_expiry) {
  if (!keys) return std::string(kReceiptKeysUnavailable);
  auto claims = keys->Verify(ctx, token);
  if (!claims) {
    // Is looks through the wrapping that key adds. Every other failure of Verify, a malformed
    // token or a missing claim included, is reported as a bad signature.
    return std::string(base::Is(claims.error(), errNoKeys) ? kReceiptKeysUnavailable
                                                           : kReceiptBadSignature);
  }
  if (claims->device_id != device_id) return std::string(kReceiptKeyMismatch);
  // Ties the receipt to the WireGuard key as well: the same device id with a new key gives another
  // hash.
  if (claims->dev != DeviceBinding(device_id, wg_public_key))
    return std::string(kReceiptKeyMismatch);
  // An empty network id is refused outright, so a caller that does not know its account's network
  // admits nobody.
  if (account_network_id.empty() || AccountNetworkID(claims->sub) != account_network_id)
    return std::string(kReceiptOtherAccount);
  if (check_expiry) {
    const int64_t secs =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The second named by exp is already too late: with exp 1000, 999 passes and 1000 is refused.
    if (secs >= claims->exp) return std::string(kReceiptExpired);
  }
  return "";
}

}  // namespace accounts
