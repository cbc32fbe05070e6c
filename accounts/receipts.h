// Sign-in receipts: the proof that a person signed in to the account on a
// device, issued by the accounts service for one device id and one
// WireGuard key, and checked by admission against the service's key set.
//
// A receipt is an ES256 JWT: header {"alg": "ES256", "kid"}, the claims
// below, and a 64-byte signature (r then s, 32 bytes each) over the SHA-256
// of "<header part>.<claims part>". AccountKeys holds the service's P-256
// keys ("/.well-known/jwks.json") and verifies receipts with them
// (OpenSSL).
//
// Key refresh: Keep refetches a key set that is missing or an hour old; a
// receipt under a key id the held set lacks makes `key` refetch at once,
// but at most once per kAccountKeysCooldown across all callers, so a flood
// of unknown key ids cannot hammer the service. Only a miss claims the
// refetch: a receipt under a known key never uses up the next one, so a
// key rotated in is found on its first receipt once the cool-down since the
// last fetch has passed.
//
// Safe forms: the account token, and a key set that will be believed, go
// only over https or to a loopback host; answers are read up to
// kMaxAccountsAnswer.
//
// Threads: AccountKeys is shared by the daemon's keep task and the
// syncer's admission pass. mu_ guards the key map and both times and is a
// leaf lock, never held across a request. Two refreshes may run at once;
// the last successful one wins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace accounts {

inline constexpr base::Duration kAccountKeysRefresh = base::hours(1);
inline constexpr base::Duration kAccountKeysCooldown = base::seconds(60);
inline constexpr base::Duration kAccountKeysTick = base::seconds(60);
// The limit admission gives one receipt check.
inline constexpr base::Duration kReceiptVerifyTimeout = base::seconds(5);

// "no zelt-accounts keys held": no key set was ever fetched.
extern const base::Error errNoKeys;

// The refusal words of VerifySignInReceiptFor ("" accepts).
inline constexpr std::string_view kReceiptKeysUnavailable = "accounts-keys-unavailable";
inline constexpr std::string_view kReceiptBadSignature = "bad-signature";
inline constexpr std::string_view kReceiptKeyMismatch = "key-mismatch";
inline constexpr std::string_view kReceiptOtherAccount = "other-account";
inline constexpr std::string_view kReceiptExpired = "expired";

// The 64 lower-case hex digits of the SHA-256 of "coravel-device\n" +
// device id + "\n" + WireGuard public key (standard base64, as in the
// device document): a receipt's "dev" claim.
std::string DeviceBinding(std::string_view device_id, std::string_view wg_public_key);

// A receipt's claims, in the token's order.
struct SignInReceiptClaims {
  std::string sub;
  std::string scope;
  std::string device_id;
  std::string dev;
  std::string jti;
  int64_t iat = 0;
  int64_t exp = 0;
  std::string iss;
};

// POST "/signin-receipt" {"device" (the sign-in grant, may be empty),
// "device_id", "wg_public_key"} with the account token: the receipt.
// Errors begin "accounts: POST /signin-receipt: ".
base::Result<std::string> SignInReceipt(const base::Context& ctx, std::string_view accounts_url,
                                        std::string_view account_token, std::string_view grant,
                                        std::string_view device_id, std::string_view wg_public_key,
                                        std::optional<http::Client> http = std::nullopt);

// The "jti" of a token's claims, read without verification; "" on any
// failure.
std::string ReceiptJTI(std::string_view token);

struct ReceiptKey;  // one P-256 public key (receipts.cc)

class AccountKeys {
 public:
  using LogFunc = std::function<void(std::string_view)>;

  // url: the accounts service (kDefaultAccountsURL when empty, trailing
  // "/" removed); without a client egress::DefaultHTTPClient(); the clock
  // times the refresh and the cool-down (SystemClock() when null).
  explicit AccountKeys(std::string_view url, std::optional<http::Client> http = std::nullopt,
                       base::Clock* clock = nullptr);
  ~AccountKeys();
  AccountKeys(const AccountKeys&) = delete;
  AccountKeys& operator=(const AccountKeys&) = delete;

  const std::string& URL() const { return url_; }

  // GET "/.well-known/jwks.json": on success the whole key map is replaced
  // and both times set to now; a failure leaves the old keys in place.
  base::Status Refresh(const base::Context& ctx);
  // No key map held, or kAccountKeysRefresh since the last fetch.
  bool Stale() const;
  // Until ctx ends: Refresh when Stale, then wait one tick (kAccountKeysTick
  // when tick <= 0). A failure is logged as "accounts: the sign-in receipt
  // keys could not be refreshed: %v" while ctx is live.
  void Keep(const base::Context& ctx, base::Duration tick, const LogFunc& logf);

  // The token's checks in order (shape, header, ES256 with a kid, signature
  // length, the key, the signature, the claims, issuer, scope, required
  // claims); expiry is the caller's to judge. Every failure is a plain
  // error, but the key's errors, which may wrap errNoKeys.
  base::Result<SignInReceiptClaims> Verify(const base::Context& ctx, std::string_view token);

 private:
  base::Result<std::shared_ptr<const ReceiptKey>> key(const base::Context& ctx,
                                                      const std::string& kid);
  base::Clock& clock() const { return clock_ ? *clock_ : base::SystemClock(); }

  const std::string url_;
  const http::Client http_;
  base::Clock* const clock_;

  mutable std::mutex mu_;  // guards the three fields below; never held across a request
  std::optional<std::map<std::string, std::shared_ptr<const ReceiptKey>>> keys_;
  base::SteadyTime fetched_at_{};
  std::optional<base::SteadyTime> last_refetch_;
};

std::shared_ptr<AccountKeys> NewAccountKeys(std::string_view url,
                                            std::optional<http::Client> http = std::nullopt,
                                            base::Clock* clock = nullptr);

// The receipt check: "" accepts, else one refusal word (above). keys may be
// null ("accounts-keys-unavailable"). The receipt must verify, be for
// device_id and its binding with wg_public_key, and name the account whose
// network id is account_network_id (none expected: "other-account"); with
// check_expiry, now in whole seconds at or past "exp" is "expired".
std::string VerifySignInReceiptFor(const base::Context& ctx, AccountKeys* keys,
                                   std::string_view token, std::string_view device_id,
                                   std::string_view wg_public_key,
                                   std::string_view account_network_id, base::WallTime now,
                                   bool check_expiry);

}  // namespace accounts
