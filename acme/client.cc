// The ACME exchanges: signing, nonces, problems, and each resource's
// request and answer.
#include "acme/client.h"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "http/body.h"
#include "http/message.h"

namespace acme {

namespace {

using json = nlohmann::json;

// Carries out ACME operations as signed POSTs and reads the JSON answers into plain structs.
// Operations that need a directory URL get it from Discover, then go through Post, which takes a
// nonce, signs the request and hands it to Send. Send puts an answer's Replay-Nonce into the pool
// that Nonce draws from, so one exchange feeds the next. Register has to succeed in storing the
// account URL first, because the order, authorization and challenge requests are signed under it.
// WaitAuthorization and CreateOrderCert repeat their reads, with Pause in between, until a status
// settles.
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
// The longest pause between polls, whatever the server asks.
constexpr base::Duration kMaxPause = base::seconds(60);

std::string B64(std::string_view s) { return base::RawBase64URLEncode(s); }

// A member that is absent or not a string reads as "", so callers test for emptiness instead of
// handling type errors.
std::string Str(const json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An object without "type" does not count as a problem. A status of 0 means the document gave no
// integer status.
std::optional<Problem> ProblemOf(const json& j) {
  if (!j.is_object() || !j.contains("type")) return std::nullopt;
  Problem p{Str(j, "type"), Str(j, "detail"), 0};
  auto it = j.find("status");
  if (it != j.end() && it->is_number_integer()) p.status = it->get<int>();
  return p;
}

// The document's own status wins over the HTTP one: a problem without a status in a 403 answer
// reads "acme: 403 <type>: <detail>". The Problem travels as payload, which is how Post recognizes
// a refused nonce.
base::Error ProblemError(const Problem& p, int http_status) {
  const int status = p.status ? p.status : http_status;
  return base::WithPayload(fmt::format("acme: {} {}: {}", status, p.type, p.detail), p);
}

// The answer's problem document, or a plain status error.
base::Error AnswerError(int status, std::string_view body) {
  // With exceptions off, a body that is not JSON parses to a discarded value. ProblemOf rejects
  // that as a non-object, and the plain status error follows.
  auto j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (auto p = ProblemOf(j)) return ProblemError(*p, status);
  return base::Errorf("acme: unexpected answer {}", status);
}

// Succeeds only with a JSON object, so callers can look up members directly. The word in what
// names the document in the error text.
base::Result<json> Parse(std::string_view body, std::string_view what) {
  auto j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Failf("acme: the {} is not a JSON object", what);
  }
  return j;
}

Challenge ChallengeOf(const json& j) {
  Challenge c{Str(j, "type"), Str(j, "url"), Str(j, "token"), Str(j, "status"), std::nullopt};
  if (auto it = j.find("error"); it != j.end()) c.error = ProblemOf(*it);
  return c;
}

// The URL comes from the caller because it is not read from the body: it is the Location header
// for a new order and the already known URL on later polls. Missing members stay empty, and
// entries of the wrong type are skipped, so callers must check the fields they depend on.
Order OrderOf(const json& j, std::string url) {
  Order o;
  o.url = std::move(url);
  o.status = Str(j, "status");
  o.finalize_url = Str(j, "finalize");
  o.certificate_url = Str(j, "certificate");
  if (auto it = j.find("identifiers"); it != j.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (id.is_object()) o.identifiers.push_back({Str(id, "type"), Str(id, "value")});
    }
  }
  if (auto it = j.find("authorizations"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) o.authz_urls.push_back(a.get<std::string>());
    }
  }
  if (auto it = j.find("error"); it != j.end()) o.error = ProblemOf(*it);
  return o;
}

// Fails only when the body is not a JSON object. An absent status is left as "", which
// WaitAuthorization treats as a settled failure.
base::Result<Authorization> AuthorizationOf(std::string_view body, const std::string& url) {
  auto j = Parse(body, "authorization");
  if (!j) return base::Fail(j.error());
  Authorization a;
  a.url = url;
  a.status = Str(*j, "status");
  if (auto it = j->find("identifier"); it != j->end() && it->is_object()) {
    a.identifier = {Str(*it, "type"), Str(*it, "value")};
  }
  if (auto it = j->find("challenges"); it != j->end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_object()) a.challenges.push_back(ChallengeOf(c));
    }
  }
  return a;
}

}  // namespace

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {}

base::Clock& Client::clock() const { return cfg_.clock ? *cfg_.clock : base::SystemClock(); }

std::string Client::AccountURL() const {
  std::lock_guard lk(mu_);
  return kid_;
}

// Makes one HTTP exchange without judging the status: a 4xx or 5xx still comes back as a Reply,
// and only transport or read failures are errors. It locks mu_ itself, so callers must not hold
// it.
base::Result<Client::Reply> Client::Send(const base::Context& ctx, const std::string& method,
                                         const std::string& url, std::string body,
                                         std::string_view accept) {
  auto req = http::NewRequest(method, url, std::move(body));
  if (!req) return base::Fail(req.error());
  req->header.Set("User-Agent", cfg_.user_agent);
  if (method == "POST") req->header.Set("Content-Type", "application/jose+json");
  if (!accept.empty()) req->header.Set("Accept", accept);
  http::Client hc = cfg_.http;
  auto res = hc.Do(ctx, *req);
  if (!res) return base::Fail(base::Wrapf(res.error(), "acme: {}", res.error()));
  Reply r;
  r.status = res->status_code;
  r.header = res->header;
  auto data = http::ReadAll(*res->body, kMaxAnswer);
  // Closed before the read result is checked, so the failure path closes the body too.
  res->body->Close();
  if (!data) {
    return base::Fail(
        base::Wrapf(data.error(), "acme: {} {}: read the answer: {}", method, url, data.error()));
  }
  r.body = std::move(*data);
  // Nonces are collected whatever the status, so a badNonce refusal can itself supply the nonce
  // for Post's next attempt.
  if (std::string n = r.header.Get("Replay-Nonce"); !n.empty()) {
    std::lock_guard lk(mu_);
    nonces_.push_back(std::move(n));
  }
  return r;
}

// The lock is released during the fetch, since Send may take the same mutex. Two callers that both
// find dir_ empty would both fetch, and the later one's result stays.
base::Result<Directory> Client::Discover(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (dir_) return *dir_;
  }
  auto r = Send(ctx, "GET", cfg_.directory_url, "", "");
  if (!r) return base::Fail(r.error());
  if (r->status != http::kStatusOK) return base::Fail(AnswerError(r->status, r->body));
  auto j = Parse(r->body, "directory");
  if (!j) return base::Fail(j.error());
  Directory d{Str(*j, "newNonce"), Str(*j, "newAccount"), Str(*j, "newOrder"), ""};
  if (auto meta = j->find("meta"); meta != j->end() && meta->is_object()) {
    d.terms_of_service = Str(*meta, "termsOfService");
  }
  // Checked before dir_ is set, so an incomplete directory is never kept and the next call fetches
  // again. The terms of service may be absent.
  if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty()) {
    return base::Failf("acme: the directory lacks newNonce, newAccount or newOrder");
  }
  std::lock_guard lk(mu_);
  dir_ = d;
  return d;
}

// Removes the nonce it returns, so the pool hands out each entry once. The newest is taken first,
// and the server is asked only when the pool is empty.
base::Result<std::string> Client::Nonce(const base::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
  }
  auto d = Discover(ctx);
  if (!d) return base::Fail(d.error());
  auto r = Send(ctx, "HEAD", d->new_nonce, "", "");
  if (!r) return base::Fail(r.error());
  std::lock_guard lk(mu_);
  // The HEAD answer's nonce arrives through the pool, filled by Send, and not through r. Success
  // is therefore judged by the pool, while the status only serves the error text.
  if (nonces_.empty()) return base::Failf("acme: newNonce gave no nonce ({})", r->status);
  std::string n = std::move(nonces_.back());
  nonces_.pop_back();
  return n;
}

// Signs and sends until the answer is something other than a retryable badNonce. Statuses of 400
// and above become errors here; lower ones are returned as they are, so callers still check for
// the exact status they expect.
base::Result<Client::Reply> Client::Post(const base::Context& ctx, const std::string& url,
                                         const std::optional<std::string>& payload, bool by_jwk,
                                         std::string_view accept) {
  if (!cfg_.key) return base::Failf("acme: no account key");
  std::string kid;
  if (!by_jwk) {
    // Read once before the loop, so retries are signed under the same account URL.
    kid = AccountURL();
    if (kid.empty()) return base::Failf("acme: no account registered");
  }
  for (int attempt = 0;; ++attempt) {
    // The nonce is part of the signed header, so each attempt rebuilds the header and signs again
    // instead of resending the old body.
    auto nonce = Nonce(ctx);
    if (!nonce) return base::Fail(nonce.error());
    json prot;
    prot["alg"] = "ES256";
    if (by_jwk) {
      prot["jwk"] = json::parse(cfg_.key->JWK());
    } else {
      prot["kid"] = kid;
    }
    prot["nonce"] = *nonce;
    prot["url"] = url;
    const std::string p64 = B64(prot.dump());
    // No payload gives an empty string, which makes the request a read, while the payload "{}" is
    // encoded as "e30". The two mean different things to the server.
    const std::string b64 = payload ? B64(*payload) : "";
    // The signature covers exactly these two encoded strings joined by a dot. The same strings
    // must go into the JWS below, since encoding the JSON a second time could change the bytes.
    auto sig = cfg_.key->SignES256(p64 + "." + b64);
    if (!sig) return base::Fail(sig.error());
    json jws;
    jws["protected"] = p64;
    jws["payload"] = b64;
    jws["signature"] = B64(*sig);
    auto r = Send(ctx, "POST", url, jws.dump(), accept);
    if (!r) return r;
    if (r->status >= 400) {
      auto err = AnswerError(r->status, r->body);
      const Problem* p = base::As<Problem>(err);
      // With bad_nonce_retries at 3, attempts 0, 1 and 2 may be repeated and attempt 3 is final,
      // so a request is sent at most four times.
      if (p && p->type == kBadNonce && attempt < cfg_.bad_nonce_retries) continue;
      return base::Fail(err);
    }
    return r;
  }
}

base::Status Client::Register(const base::Context& ctx, bool agree_terms) {
  auto d = Discover(ctx);
  if (!d) return base::Fail(d.error());
  // Starts as an object so that it dumps as "{}" when the terms are not agreed; a default json
  // value would dump as "null".
  json body = json::object();
  if (agree_terms) body["termsOfServiceAgreed"] = true;
  auto r = Post(ctx, d->new_account, body.dump(), /*by_jwk=*/true);
  if (!r) return base::Fail(r.error());
  std::string loc = r->header.Get("Location");
  if (loc.empty()) return base::Failf("acme: newAccount gave no account URL");
  {
    // Stored before the status is looked at, so a caller that gets ErrAccountExists can go on to
    // place orders.
    std::lock_guard lk(mu_);
    kid_ = loc;
  }
  // The server answers 200 for an account it already had and 201 for one it has just created.
  if (r->status == http::kStatusOK) return base::Fail(ErrAccountExists);
  if (r->status != 201) return base::Fail(AnswerError(r->status, r->body));
  return base::Ok();
}

base::Result<Order> Client::AuthorizeOrder(const base::Context& ctx,
                                           const std::vector<Identifier>& identifiers) {
  auto d = Discover(ctx);
  if (!d) return base::Fail(d.error());
  // An explicit array keeps an empty identifier list as [] instead of null. Each pushed list of
  // two key and value pairs becomes one JSON object.
  json ids = json::array();
  for (const auto& id : identifiers) ids.push_back({{"type", id.type}, {"value", id.value}});
  json body;
  body["identifiers"] = ids;
  auto r = Post(ctx, d->new_order, body.dump(), /*by_jwk=*/false);
  if (!r) return base::Fail(r.error());
  if (r->status != 201) return base::Fail(AnswerError(r->status, r->body));
  auto j = Parse(r->body, "order");
  if (!j) return base::Fail(j.error());
  Order o = OrderOf(*j, r->header.Get("Location"));
  // CreateOrderCert polls the order URL and posts the request to the finalize URL, so an order
  // lacking either is refused here.
  if (o.url.empty()) return base::Failf("acme: newOrder gave no order URL");
  if (o.finalize_url.empty()) return base::Failf("acme: the order has no finalize URL");
  return o;
}

// Reads the authorization once, whatever its status; WaitAuthorization is the call that polls.
base::Result<Authorization> Client::GetAuthorization(const base::Context& ctx,
                                                     const std::string& url) {
  auto r = Post(ctx, url, std::nullopt, false);
  if (!r) return base::Fail(r.error());
  if (r->status != http::kStatusOK) return base::Fail(AnswerError(r->status, r->body));
  return AuthorizationOf(r->body, url);
}

base::Result<Challenge> Client::Accept(const base::Context& ctx, const Challenge& ch) {
  // The empty object is what asks for validation. Passing nullopt would only read the challenge.
  auto r = Post(ctx, ch.url, "{}", false);
  if (!r) return base::Fail(r.error());
  if (r->status != http::kStatusOK) return base::Fail(AnswerError(r->status, r->body));
  auto j = Parse(r->body, "challenge");
  if (!j) return base::Fail(j.error());
  return ChallengeOf(*j);
}

// Uses Retry-After only when the whole value is a non-negative integer: "5" waits five seconds and
// "300" is cut to 60. An HTTP date, an empty value or an overflowing number falls back to
// poll_interval.
base::Status Client::Pause(const base::Context& ctx, const Reply& r) {
  base::Duration d = cfg_.poll_interval;
  const std::string ra = r.header.Get("Retry-After");
  int secs = 0;
  if (auto [p, ec] = std::from_chars(ra.data(), ra.data() + ra.size(), secs);
      ec == std::errc() && p == ra.data() + ra.size() && secs >= 0) {
    d = std::min<base::Duration>(base::seconds(secs), kMaxPause);
  }
  return base::Sleep(ctx, d, clock());
}

base::Result<Authorization> Client::WaitAuthorization(const base::Context& ctx,
                                                      const std::string& url) {
  // The time limit covers the requests as well as the pauses, because both run under wctx.
  auto [wctx, cancel] = base::WithTimeout(ctx, cfg_.wait_limit, clock());
  for (;;) {
    auto r = Post(wctx, url, std::nullopt, false);
    if (!r) return base::Fail(r.error());
    if (r->status != http::kStatusOK) return base::Fail(AnswerError(r->status, r->body));
    auto a = AuthorizationOf(r->body, url);
    if (!a) return base::Fail(a.error());
    if (a->status == "valid") return a;
    // These two statuses mean polling goes on. Anything else, including an unknown or empty
    // status, ends the wait with an error, carrying the first challenge problem found.
    if (a->status != "pending" && a->status != "processing") {
      for (const auto& c : a->challenges) {
        if (c.error) {
          return base::Fail(base::Wrapf(ProblemError(*c.error, 0), "acme: authorization {}: {}",
                                        a->status, ProblemError(*c.error, 0)));
        }
      }
      return base::Failf("acme: authorization {}", a->status);
    }
    if (auto st = Pause(wctx, *r); !st) return base::Fail(st.error());
  }
}

// Hashes the token, a dot and the key's thumbprint. The 32-byte digest encodes to 43 characters
// without padding.
base::Result<std::string> Client::DNS01ChallengeRecord(std::string_view token) const {
  if (!cfg_.key) return base::Failf("acme: no account key");
  if (token.empty()) return base::Failf("acme: the challenge has no token");
  auto digest = base::Sha256(std::string(token) + "." + cfg_.key->Thumbprint());
  return B64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Posts the request to the finalize URL, polls the order until it is valid, then downloads the
// chain. An order already valid in the first answer skips the polling.
base::Result<std::vector<std::string>> Client::CreateOrderCert(const base::Context& ctx,
                                                               const Order& order,
                                                               std::string_view csr_der) {
  json body;
  body["csr"] = B64(csr_der);
  auto r = Post(ctx, order.finalize_url, body.dump(), false);
  if (!r) return base::Fail(r.error());
  if (r->status != http::kStatusOK) return base::Fail(AnswerError(r->status, r->body));
  auto j = Parse(r->body, "order");
  if (!j) return base::Fail(j.error());
  Order o = OrderOf(*j, order.url);

  auto [wctx, cancel] = base::WithTimeout(ctx, cfg_.wait_limit, clock());
  // Pause reads Retry-After from the most recent answer, so this starts as the finalize answer and
  // is replaced after each poll.
  Reply last = *r;
  while (o.status != "valid") {
    if (o.status == "invalid") {
      if (o.error) {
        return base::Fail(base::Wrapf(ProblemError(*o.error, 0), "acme: order invalid: {}",
                                      ProblemError(*o.error, 0)));
      }
      return base::Failf("acme: order invalid");
    }
    // "pending" and "ready" are waited out like "processing"; a status outside the known set fails
    // at once instead of polling to the time limit.
    if (o.status != "processing" && o.status != "pending" && o.status != "ready") {
      return base::Failf("acme: order {}", o.status);
    }
    if (auto st = Pause(wctx, last); !st) return base::Fail(st.error());
    auto next = Post(wctx, order.url, std::nullopt, false);
    if (!next) return base::Fail(next.error());
    if (next->status != http::kStatusOK) return base::Fail(AnswerError(next->status, next->body));
    auto nj = Parse(next->body, "order");
    if (!nj) return base::Fail(nj.error());
    o = OrderOf(*nj, order.url);
    last = std::move(*next);
  }
  if (o.certificate_url.empty()) return base::Failf("acme: the valid order has no certificate");

  // Runs under the caller's ctx, so time spent waiting for the order does not count against the
  // download.
  auto c = Post(ctx, o.certificate_url, std::nullopt, false, "application/pem-certificate-chain");
  if (!c) return base::Fail(c.error());
  if (c->status != http::kStatusOK) return base::Fail(AnswerError(c->status, c->body));
  auto chain = DecodePEMBlocks(c->body, "CERTIFICATE");
  if (!chain) return base::Fail(chain.error());
  // Text without any certificate block decodes to an empty list, not an error, so it has to be
  // caught here.
  if (chain->empty()) return base::Failf("acme: the certificate answer holds no certificate");
  return chain;
}

}  // namespace acme
