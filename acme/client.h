// An ACME client (RFC 8555) over our HTTP client: the directory, nonces,
// JWS-signed requests with the account's ES256 key, accounts, orders,
// authorizations, challenges, finalization and the certificate chain.
//
//   acme::Client c({.directory_url = url, .key = account_key, .http = hc});
//   c.Register(ctx, true);                      // ErrAccountExists is fine
//   auto order = c.AuthorizeOrder(ctx, {{"dns", name}});
//   for (auto& u : order->authz_urls) { auto a = c.GetAuthorization(ctx, u); ... }
//   auto chain = c.CreateOrderCert(ctx, *order, csr_der);
//
// Requests are POSTs of a flattened JWS (application/jose+json): the
// protected header carries "alg" ES256, a fresh nonce, the URL and either
// the account key's JWK (new account) or the account's URL ("kid").
// Reads of resources are POST-as-GET (an empty payload). Nonces come from
// each answer's Replay-Nonce, or from newNonce when none is left; an answer
// of badNonce is sent again with a fresh nonce, up to bad_nonce_retries
// times. Waits for an authorization or an order poll at the server's
// Retry-After (or poll_interval), on the configured clock, for at most
// wait_limit.
//
// Errors: the server's problem documents become errors reading
// "acme: <status> <type>: <detail>" with the Problem as payload
// (base::As<acme::Problem>); others read "acme: ...".
//
// Threads: one caller at a time (the nonce pool and the account URL are
// locked, but the steps of an order are a sequence).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acme/key.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace acme {

// Sending a request again after the server refused its nonce.
inline constexpr int kBadNonceRetries = 3;
// The most of one answer that is read.
inline constexpr int64_t kMaxAnswer = 1 << 20;

// newAccount found the account of this key: its URL is kept all the same.
inline const base::Error ErrAccountExists = base::NewSentinel("acme: account already exists");

// An RFC 7807 problem document of the server.
struct Problem {
  std::string type;
  std::string detail;
  int status = 0;
};

struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  std::string terms_of_service;
};

struct Identifier {
  std::string type;  // "dns"
  std::string value;
};

struct Order {
  std::string url;  // the order's own URL (Location of newOrder)
  std::string status;
  std::vector<Identifier> identifiers;
  std::vector<std::string> authz_urls;
  std::string finalize_url;
  std::string certificate_url;
  std::optional<Problem> error;
};

struct Challenge {
  std::string type;  // "dns-01", "http-01", ...
  std::string url;
  std::string token;
  std::string status;
  std::optional<Problem> error;
};

struct Authorization {
  std::string url;
  std::string status;  // "pending", "valid", "invalid", ...
  Identifier identifier;
  std::vector<Challenge> challenges;
};

struct ClientConfig {
  std::string directory_url;
  std::shared_ptr<const Key> key;  // the account key
  http::Client http;
  std::string user_agent = "dovan-acme";
  // Sending again after the server refused the nonce.
  int bad_nonce_retries = kBadNonceRetries;
  // The pause between polls when the server names none.
  base::Duration poll_interval = base::seconds(1);
  // The longest wait for an authorization or an order to settle.
  base::Duration wait_limit = base::minutes(5);
  base::Clock* clock = nullptr;  // SystemClock() when null
};

class Client {
 public:
  explicit Client(ClientConfig cfg);

  // The directory (fetched once, then kept).
  base::Result<Directory> Discover(const base::Context& ctx);

  // newAccount with no contact. Keeps the account's URL for the later
  // requests; an account that already exists for this key fails with
  // ErrAccountExists after its URL is kept.
  base::Status Register(const base::Context& ctx, bool agree_terms);
  // The account's URL ("" before Register).
  std::string AccountURL() const;

  base::Result<Order> AuthorizeOrder(const base::Context& ctx,
                                     const std::vector<Identifier>& identifiers);
  base::Result<Authorization> GetAuthorization(const base::Context& ctx, const std::string& url);
  // Tells the server the challenge is ready to be checked.
  base::Result<Challenge> Accept(const base::Context& ctx, const Challenge& ch);
  // Polls until the authorization is "valid"; any other settled status is
  // an error naming it (with the challenge's problem when there is one).
  base::Result<Authorization> WaitAuthorization(const base::Context& ctx, const std::string& url);

  // RFC 8555 8.4: the TXT value for a dns-01 token under this account key.
  base::Result<std::string> DNS01ChallengeRecord(std::string_view token) const;

  // Finalizes the order with the DER certificate request, waits for it to
  // be "valid" and downloads the chain: DER certificates, leaf first.
  base::Result<std::vector<std::string>> CreateOrderCert(const base::Context& ctx,
                                                         const Order& order,
                                                         std::string_view csr_der);

 private:
  struct Reply {
    int status = 0;
    http::Header header;
    std::string body;
  };

  base::Result<Reply> Send(const base::Context& ctx, const std::string& method,
                           const std::string& url, std::string body, std::string_view accept);
  base::Result<std::string> Nonce(const base::Context& ctx);
  // A signed POST; payload nullopt is POST-as-GET. by_jwk signs with the
  // key's JWK instead of the account URL.
  base::Result<Reply> Post(const base::Context& ctx, const std::string& url,
                           const std::optional<std::string>& payload, bool by_jwk,
                           std::string_view accept = "");
  base::Status Pause(const base::Context& ctx, const Reply& r);
  base::Clock& clock() const;

  const ClientConfig cfg_;
  mutable std::mutex mu_;  // guards the fields below; never held across a request
  std::optional<Directory> dir_;
  std::vector<std::string> nonces_;
  std::string kid_;
};

}  // namespace acme
