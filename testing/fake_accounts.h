// A fake accounts service for tests: the key set, sign-in receipts, the
// book-keeper lookup and the link and ACME routes, served by a real HTTP
// server (http::Server over netio::Listen) on a loopback port.
//
//   accountstest::FakeAccounts acc;
//   auto keys = accounts::NewAccountKeys(acc.URL());
//   std::string r = acc.IssueReceipt(acc.Spec("dev-0123456789ab", key));
//   acc.RotateKey();                            // a new current key id
//   acc.Requests();                             // method, target, headers, body of each call
//
// Receipts are ES256 JWTs signed with the service's own P-256 keys
// (OpenSSL, written apart from the verifier under test). The account
// token is a three-part token whose middle names the subject, as the real
// service's do; the routes take only tokens of the fake's subjects.
//
// Routes (bodies and answers JSON):
//   GET    /.well-known/jwks.json     {"keys": [{"kty": "EC", "crv": "P-256", "kid", "x", "y"}]}
//          (or the body SetJWKS gives)
//   POST   /signin-receipt            Bearer account token; {"device", "device_id",
//          "wg_public_key"}: 200 {"receipt"}; a bad token 401 "bad-token"; a missing field
//          400 "bad-request"
//   GET    /social/book-keeper        Bearer account token; 200 {"book_keeper_url": url | null}
//   PUT    /v1/link                   {"attestation", "label"?}: 200 {"label", "name", "ip",
//          "published"}; an unknown attestation 403 "bad-attestation"; 503 "dns-unconfigured"
//          when links are off; 403 "unknown-issuer" for a network set so; 409 "label-taken"
//          with "suggestion" for a taken label
//   POST   /v1/link/acme              {"attestation", "txt"}: 200 {"name"}
//   DELETE /v1/link/acme              {"attestation"}: 200 {}
//
// With Options::dns_management set (pebble-challtestsrv's management API,
// testing/pebble.h), the ACME routes also place the TXT record there (POST
// /set-txt) and remove it (POST /clear-txt), so a real ACME server sees
// it; a failed call answers 502 "dns-failed".
//
// Errors on demand: FailNext answers the next requests whose path contains
// a text with a status and a body of the test's choosing. Every request is
// recorded before it is judged.
//
// Thread-safe: the server runs a thread per connection; tests read and set
// state from their own thread. The destructor stops the server and joins
// its threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "http/server.h"
#include "netio/conn.h"
#include "testing/recorded_request.h"

namespace accountstest {

using RecordedRequest = httptest::RecordedRequest;
using Answer = httptest::Answer;

class FakeAccounts {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";
    std::string subject = "acct-1";
    // Lifetime of the receipts the route issues.
    int64_t receipt_seconds = 600;
    // The zone link names are made in.
    std::string zone = "links.example.test";
    // "http://host:port" of a DNS test server's management API; empty:
    // the ACME records are only kept here.
    std::string dns_management;
  };

  FakeAccounts();
  explicit FakeAccounts(Options options);
  ~FakeAccounts();
  FakeAccounts(const FakeAccounts&) = delete;
  FakeAccounts& operator=(const FakeAccounts&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const { return "http://" + addr_; }
  const std::string& Subject() const { return options_.subject; }
  // An account token naming subject (the fake's own subject by default);
  // the routes accept it when subject is one of the fake's.
  static std::string TokenFor(std::string_view subject);
  std::string AccountToken() const { return TokenFor(options_.subject); }
  // A further subject whose token the routes accept.
  void AddSubject(std::string subject);

  // The key that signs receipts now.
  std::string CurrentKID() const;
  // A new current key; the old ones stay published unless drop_old.
  std::string RotateKey(bool drop_old = false);
  // Serves body at the key-set route instead of the keys (none: the keys).
  void SetJWKS(std::optional<std::string> body);

  // A receipt as the service would issue it, every field settable.
  struct ReceiptSpec {
    std::string sub;
    std::string scope = "signin-receipt";
    std::string device_id;
    std::string dev;  // the device binding
    std::string jti;
    int64_t iat = 0;
    int64_t exp = 0;
    std::string iss = "zelt-accounts";
    std::string alg = "ES256";
    std::string kid;  // "" the current key
  };
  // A spec for device_id and key under the fake's subject, issued now and
  // valid for receipt_seconds (wall time).
  ReceiptSpec Spec(std::string_view device_id, std::string_view wg_public_key) const;
  // Signs spec with the key named by its kid (the current key when empty,
  // or when the kid names no key of the fake: then it is a forgery).
  std::string IssueReceipt(const ReceiptSpec& spec) const;

  // The book keeper the lookup answers (none: null).
  void SetBookKeeper(std::optional<std::string> url);
  // An attestation the link routes take for network_id.
  void TrustAttestation(std::string attestation, std::string network_id);
  void SetLinksConfigured(bool on);
  void SetUnknownIssuer(std::string network_id);
  void TakeLabel(std::string label, std::string suggestion);
  // The network's ACME TXT value (none when cleared or never set).
  std::optional<std::string> ACMEValue(std::string_view network_id) const;

  // The next `times` requests whose path contains match answer status
  // with body as is.
  void FailNext(int status, std::string body, int times = 1, std::string match = "");

  std::vector<RecordedRequest> Requests() const;
  int CountRequests(std::string_view method, std::string_view path) const;
  void ClearRequests();

 private:
  struct Key;
  struct FailRule {
    int status;
    std::string body;
    int times;
    std::string match;
  };

  // A TXT record to place (value set) or remove at the DNS test server.
  struct DNSChange {
    std::string host;
    std::optional<std::string> value;
  };

  void Serve(http::ResponseWriter& w, http::Request& req);
  Answer Handle(const RecordedRequest& rec, std::optional<DNSChange>* dns);
  base::Status ApplyDNS(const DNSChange& change) const;
  // With mu_ held.
  std::string JWKSLocked() const;
  std::string SignLocked(const ReceiptSpec& spec) const;
  bool TokenOKLocked(const RecordedRequest& rec) const;

  const Options options_;
  std::string addr_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<netio::Listener> listener_;
  std::thread serving_;

  mutable std::mutex mu_;                   // guards the fields below; never held across I/O
  std::vector<std::shared_ptr<Key>> keys_;  // the last is current
  int next_kid_ = 1;
  std::optional<std::string> jwks_override_;
  std::set<std::string> subjects_;
  std::optional<std::string> book_keeper_;
  std::map<std::string, std::string> attestations_;  // attestation -> network id
  bool links_ = true;
  std::set<std::string> unknown_issuers_;
  std::map<std::string, std::string> taken_labels_;       // label -> suggestion
  std::map<std::string, std::string, std::less<>> acme_;  // network id -> TXT
  std::map<std::string, std::string> acme_hosts_;         // network id -> record name
  std::vector<RecordedRequest> requests_;
  std::vector<FailRule> fails_;
};

}  // namespace accountstest
