// The fake accounts service: its keys and ES256 signing (OpenSSL), and
// the routes.
#include "testing/fake_accounts.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "http/body.h"
#include "http/client.h"
#include "http/message.h"
#include "netio/kernel.h"

namespace accountstest {

using json = nlohmann::ordered_json;

namespace {

// Serve reads at most this much of a request body, 1 MiB. When the read fails, the request is
// still recorded, with an empty body, and is answered 400 "bad-body" unless a FailNext rule takes
// it first.
constexpr int64_t kMaxRequestBody = 1 << 20;

Answer JSONAnswer(int status, const json& j) { return Answer{status, j.dump(), {}}; }

Answer Error(int status, std::string_view reason) {
  json j;
  j["error"] = std::string(reason);
  return JSONAnswer(status, j);
}

// Writes bn as exactly 32 big-endian bytes, padded with zeros on the left: the value 1 becomes 31
// zero bytes and then 0x01. Key coordinates and both signature halves need this fixed width, since
// a reader splits r from s by position alone.
std::string BN32(const BIGNUM* bn) {
  std::string out(32, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Owns one EVP_PKEY, freed in the destructor. Copying is deleted because two copies would free the
// same handle; keys_ shares a Key through shared_ptr instead.
struct FakeAccounts::Key {
  std::string kid;
  EVP_PKEY* pkey = nullptr;
  std::string x, y;  // big-endian coordinates, 32 bytes each

  explicit Key(std::string id) : kid(std::move(id)) {
    pkey = EVP_EC_gen("P-256");
    if (!pkey) {
      fmt::print(stderr, "fake accounts: cannot make a P-256 key\n");
      std::abort();
    }
    BIGNUM* bx = nullptr;
    BIGNUM* by = nullptr;
    // With a null BIGNUM pointer OpenSSL allocates the number itself, so bx and by belong to this
    // constructor and are freed once their bytes are copied out.
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &bx);
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &by);
    x = BN32(bx);
    y = BN32(by);
    BN_free(bx);
    BN_free(by);
  }
  ~Key() { EVP_PKEY_free(pkey); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // r || s over SHA-256 of msg.
  std::string Sign(std::string_view msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    std::string der;
    // EVP_DigestSign runs twice: with a null buffer it gives an upper bound for the signature's
    // length, then it signs and sets len to the real length. A DER signature varies in size, hence
    // the second resize. If a step fails, der ends up empty, the parse below yields null and the
    // process aborts.
    if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
        EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) == 1) {
      der.resize(len);
      if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
        len = 0;
      der.resize(len);
    }
    EVP_MD_CTX_free(md);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (!sig) {
      fmt::print(stderr, "fake accounts: signing failed\n");
      std::abort();
    }
    // A JWS wants the bare 64 bytes r || s, not the DER that OpenSSL makes. The get0 calls only
    // lend r and s, so they are copied out before ECDSA_SIG_free releases them.
    std::string out = BN32(ECDSA_SIG_get0_r(sig)) + BN32(ECDSA_SIG_get0_s(sig));
    ECDSA_SIG_free(sig);
    return out;
  }
};

FakeAccounts::FakeAccounts() : FakeAccounts(Options{}) {}

// The first subject and key "k1" are in place before the serving thread starts, so they are set
// without mu_. The address is read back from the listener because the default listen port is 0,
// and URL() needs the port that was really bound. A failed listen aborts, so a constructed object
// has a listener.
FakeAccounts::FakeAccounts(Options options) : options_(std::move(options)) {
  subjects_.insert(options_.subject);
  keys_.push_back(std::make_shared<Key>(fmt::format("k{}", next_kid_++)));
  auto l = netio::Listen("tcp", options_.listen);
  if (!l) {
    fmt::print(stderr, "fake accounts: listen: {}\n", l.error());
    std::abort();
  }
  listener_ = *l;
  addr_ = listener_->LocalAddr().String();
  http::ServerConfig cfg;
  cfg.handler = [this](http::ResponseWriter& w, http::Request& req) { Serve(w, req); };
  cfg.thread_name = "fake-accounts";
  server_ = std::make_unique<http::Server>(std::move(cfg));
  serving_ = std::thread([this] { (void)server_->Serve(listener_); });
}

// Members are destroyed in reverse order of declaration, and the mutex, keys and records are
// declared after server_. Left to the implicit order they would go while connection threads could
// still be in Serve, so the server is closed, its accept thread joined and the server destroyed
// here.
FakeAccounts::~FakeAccounts() {
  if (server_) (void)server_->Close();
  if (serving_.joinable()) serving_.join();
  server_.reset();  // joins the connection threads before the state goes
}

// The token depends on nothing but the subject: the payload for "acct-1" is {"sub":"acct-1"}, and
// the other two parts are constant. That lets TokenOKLocked check a token by building it again and
// comparing strings, without decoding anything.
std::string FakeAccounts::TokenFor(std::string_view subject) {
  json payload;
  payload["sub"] = std::string(subject);
  return fmt::format("{}.{}.{}", base::RawBase64URLEncode(R"({"alg":"none"})"),
                     base::RawBase64URLEncode(payload.dump()),
                     base::RawBase64URLEncode("account-token"));
}

void FakeAccounts::AddSubject(std::string subject) {
  std::lock_guard lk(mu_);
  subjects_.insert(std::move(subject));
}

std::string FakeAccounts::CurrentKID() const {
  std::lock_guard lk(mu_);
  return keys_.back()->kid;
}

// The key pair is generated before the lock is taken, so requests don't wait for it; the id is
// given under the lock, so concurrent rotations get different ids. From a fresh object,
// RotateKey() leaves k1 and k2 published, and RotateKey(true) after it leaves just k3. A key is
// pushed after each clear, so keys_.back() stays valid.
std::string FakeAccounts::RotateKey(bool drop_old) {
  auto key = std::make_shared<Key>("");
  std::lock_guard lk(mu_);
  key->kid = fmt::format("k{}", next_kid_++);
  if (drop_old) keys_.clear();
  keys_.push_back(key);
  return key->kid;
}

// The body is served as given, without being parsed, so it may be malformed on purpose. Signing is
// unaffected: receipts still use keys_.
void FakeAccounts::SetJWKS(std::optional<std::string> body) {
  std::lock_guard lk(mu_);
  jwks_override_ = std::move(body);
}

// Reads options_, which is const, and so needs no lock; Handle can call it while holding mu_. dev
// ties the receipt to the device id and its key by hashing both, each after a newline. With the
// default lifetime an iat of 1000 gives an exp of 1600. kid stays empty, so the key is picked at
// signing time.
FakeAccounts::ReceiptSpec FakeAccounts::Spec(std::string_view device_id,
                                             std::string_view wg_public_key) const {
  ReceiptSpec s;
  s.sub = options_.subject;
  s.device_id = std::string(device_id);
  s.dev = base::Sha256Hex(fmt::format("coravel-device\n{}\n{}", device_id, wg_public_key));
  s.jti = "jti-" + base::HexEncode(base::RandomBytes(8));
  s.iat = NowSeconds();
  s.exp = s.iat + options_.receipt_seconds;
  return s;
}

// Starts from the current key and switches to a published one when spec.kid names it. With k1 and
// k2 published, kid "k1" signs with k1, while "k9" signs with k2 under a header that says k9.
// spec.alg goes into the header as given, but the signature is ES256 whatever it says.
std::string FakeAccounts::SignLocked(const ReceiptSpec& spec) const {
  std::shared_ptr<Key> key = keys_.back();
  for (const auto& k : keys_) {
    if (!spec.kid.empty() && k->kid == spec.kid) key = k;
  }
  json header;
  header["alg"] = spec.alg;
  header["kid"] = spec.kid.empty() ? key->kid : spec.kid;
  header["typ"] = "JWT";
  json claims;
  claims["sub"] = spec.sub;
  claims["scope"] = spec.scope;
  claims["device_id"] = spec.device_id;
  claims["dev"] = spec.dev;
  claims["jti"] = spec.jti;
  claims["iat"] = spec.iat;
  claims["exp"] = spec.exp;
  claims["iss"] = spec.iss;
  std::string signing_input = fmt::format("{}.{}", base::RawBase64URLEncode(header.dump()),
                                          base::RawBase64URLEncode(claims.dump()));
  return fmt::format("{}.{}", signing_input, base::RawBase64URLEncode(key->Sign(signing_input)));
}

// Takes the lock for callers outside. Handle calls SignLocked directly, because it already holds
// mu_ and a std::mutex can't be locked twice by one thread.
std::string FakeAccounts::IssueReceipt(const ReceiptSpec& spec) const {
  std::lock_guard lk(mu_);
  return SignLocked(spec);
}

void FakeAccounts::SetBookKeeper(std::optional<std::string> url) {
  std::lock_guard lk(mu_);
  book_keeper_ = std::move(url);
}

void FakeAccounts::TrustAttestation(std::string attestation, std::string network_id) {
  std::lock_guard lk(mu_);
  attestations_[std::move(attestation)] = std::move(network_id);
}

void FakeAccounts::SetLinksConfigured(bool on) {
  std::lock_guard lk(mu_);
  links_ = on;
}

void FakeAccounts::SetUnknownIssuer(std::string network_id) {
  std::lock_guard lk(mu_);
  unknown_issuers_.insert(std::move(network_id));
}

// Consulted by PUT /v1/link alone; the ACME routes accept a taken label. Taking the same label
// again replaces its suggestion.
void FakeAccounts::TakeLabel(std::string label, std::string suggestion) {
  std::lock_guard lk(mu_);
  taken_labels_[std::move(label)] = std::move(suggestion);
}

std::optional<std::string> FakeAccounts::ACMEValue(std::string_view network_id) const {
  std::lock_guard lk(mu_);
  auto it = acme_.find(network_id);
  if (it == acme_.end()) return std::nullopt;
  return it->second;
}

// Rules are tried in the order they were added, and the first match answers. An empty match fits
// any path. The text is sought in the path, not in the query.
void FakeAccounts::FailNext(int status, std::string body, int times, std::string match) {
  std::lock_guard lk(mu_);
  fails_.push_back({status, std::move(body), times, std::move(match)});
}

std::vector<RecordedRequest> FakeAccounts::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// Compares the whole path, without the query. Requests answered by a FailNext rule count too,
// since recording comes first.
int FakeAccounts::CountRequests(std::string_view method, std::string_view path) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.method == method && r.path == path;
  return n;
}

void FakeAccounts::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// Lists the oldest key first and the current one last. Each 32-byte coordinate becomes 43
// characters of unpadded base64url.
std::string FakeAccounts::JWKSLocked() const {
  if (jwks_override_) return *jwks_override_;
  json keys = json::array();
  for (const auto& k : keys_) {
    json j;
    j["kty"] = "EC";
    j["crv"] = "P-256";
    j["kid"] = k->kid;
    j["alg"] = "ES256";
    j["use"] = "sig";
    j["x"] = base::RawBase64URLEncode(k->x);
    j["y"] = base::RawBase64URLEncode(k->y);
    keys.push_back(std::move(j));
  }
  json out;
  out["keys"] = std::move(keys);
  return out.dump();
}

// The scheme is matched with its exact case and one space; 7 is the length of "Bearer ". Handle
// relies on this check having passed before it cuts the header at 7.
bool FakeAccounts::TokenOKLocked(const RecordedRequest& rec) const {
  const std::string auth = rec.header.Get("Authorization");
  if (!auth.starts_with("Bearer ")) return false;
  for (const auto& s : subjects_) {
    if (auth.substr(7) == TokenFor(s)) return true;
  }
  return false;
}

void FakeAccounts::Serve(http::ResponseWriter& w, http::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.request_uri;
  rec.path = req.url.path;
  rec.header = req.header;
  auto body = http::ReadAll(*req.body, kMaxRequestBody);
  if (body) rec.body = std::move(*body);

  std::optional<Answer> answer;
  {
    // This block ends before Handle, which locks mu_ again and would otherwise deadlock. A rule is
    // erased on its last use, and the loop breaks at once because the erase invalidates the
    // iterator.
    std::lock_guard lk(mu_);
    requests_.push_back(rec);
    for (auto it = fails_.begin(); it != fails_.end(); ++it) {
      if (!it->match.empty() && rec.path.find(it->match) == std::string::npos) continue;
      answer = Answer{it->status, it->body, {}};
      if (--it->times <= 0) fails_.erase(it);
      break;
    }
  }
  if (!answer && !body) answer = Error(400, "bad-body");
  std::optional<DNSChange> dns;
  if (!answer) answer = Handle(rec, &dns);
  // Outside the lock: the DNS test server is another process.
  if (dns && !options_.dns_management.empty()) {
    // Handle has already stored the TXT value by now, so after a 502 ACMEValue still reports it.
    if (auto st = ApplyDNS(*dns); !st) {
      fmt::print(stderr, "fake accounts: {}\n", st.error());
      answer = Error(502, "dns-failed");
    }
  }
  for (const auto& f : answer->header.Fields()) w.Header().SetValues(f.name, f.values);
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "application/json");
  // Set after the answer's own headers, so it replaces a length given there. A HEAD request gets
  // the length but no body.
  w.Header().Set("Content-Length", std::to_string(answer->body.size()));
  w.WriteHeader(answer->status);
  if (!answer->body.empty() && req.method != "HEAD") (void)w.Write(answer->body);
}

// A value means placing the record and no value means clearing it, in which case the body holds
// only the host. The reply's content is read and dropped; success is judged by status 200 alone.
base::Status FakeAccounts::ApplyDNS(const DNSChange& change) const {
  json j;
  j["host"] = change.host;
  if (change.value) j["value"] = *change.value;
  const std::string url = options_.dns_management + (change.value ? "/set-txt" : "/clear-txt");
  auto req = http::NewRequest("POST", url, j.dump());
  if (!req) return base::Fail(req.error());
  req->header.Set("Content-Type", "application/json");
  http::Client hc(http::DefaultTransport(), base::seconds(10));
  auto res = hc.Do(base::Context(), *req);
  if (!res) return base::Fail(res.error());
  (void)http::ReadAll(*res->body, 1 << 16);
  res->body->Close();
  if (res->status_code != 200) return base::Failf("POST {}: {}", url, res->status_code);
  return base::Ok();
}

Answer FakeAccounts::Handle(const RecordedRequest& rec, std::optional<DNSChange>* dns) {
  const std::string& p = rec.path;
  // A body that isn't JSON parses to a discarded value instead of throwing. str then gives "" for
  // it, as it does for a missing key or a value that isn't a string, so routes without a body pass
  // through here too.
  auto in = nlohmann::json::parse(rec.body, nullptr, /*allow_exceptions=*/false);
  auto str = [&](const char* key) {
    if (!in.is_object()) return std::string();
    auto it = in.find(key);
    return it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::lock_guard lk(mu_);
  if (p == "/.well-known/jwks.json" && rec.method == "GET") return Answer{200, JWKSLocked(), {}};
  if (p == "/signin-receipt" && rec.method == "POST") {
    if (!TokenOKLocked(rec)) return Error(401, "bad-token");
    if (!in.is_object() || str("device_id").empty() || str("wg_public_key").empty())
      return Error(400, "bad-request");
    ReceiptSpec s = Spec(str("device_id"), str("wg_public_key"));
    const std::string auth = rec.header.Get("Authorization").substr(7);
    // Spec fills in the default subject. The receipt must name the token's owner, who may have
    // been added with AddSubject, so the matching subject replaces it.
    for (const auto& sub : subjects_) {
      if (auth == TokenFor(sub)) s.sub = sub;
    }
    json j;
    j["receipt"] = SignLocked(s);
    return JSONAnswer(200, j);
  }
  if (p == "/social/book-keeper" && rec.method == "GET") {
    if (!TokenOKLocked(rec)) return Error(401, "bad-token");
    json j;
    j["book_keeper_url"] = book_keeper_ ? json(*book_keeper_) : json(nullptr);
    return JSONAnswer(200, j);
  }
  if (p == "/v1/link" || p == "/v1/link/acme") {
    // The checks shared by the link routes run in a fixed order: attestation, links switched on,
    // issuer known. An untrusted attestation therefore gets 403 even while links are off, and a
    // wrong method gets its 405 only after all three pass.
    auto att = attestations_.find(str("attestation"));
    if (att == attestations_.end()) return Error(403, "bad-attestation");
    const std::string network = att->second;
    if (!links_) return Error(503, "dns-unconfigured");
    if (unknown_issuers_.contains(network)) return Error(403, "unknown-issuer");
    std::string label = str("label");
    // Without a label, the name comes from the last six characters of the network id:
    // "net-123456789" gives "n456789", and a short id such as "abc" is used whole, giving "nabc".
    if (label.empty()) label = "n" + network.substr(network.size() > 6 ? network.size() - 6 : 0);
    const std::string name = label + "." + options_.zone;
    if (p == "/v1/link" && rec.method == "PUT") {
      if (auto t = taken_labels_.find(label); t != taken_labels_.end()) {
        json j;
        j["error"] = "label-taken";
        j["suggestion"] = t->second;
        return JSONAnswer(409, j);
      }
      json j;
      j["label"] = label;
      j["name"] = name;
      j["ip"] = "100.83.0.1";
      j["published"] = true;
      return JSONAnswer(200, j);
    }
    if (p == "/v1/link/acme" && rec.method == "POST") {
      acme_[network] = str("txt");
      // The full record name is kept so that DELETE clears the record that was placed, even if its
      // request carries another label or none. The DNS form ends in a dot; the name in the answer
      // doesn't.
      acme_hosts_[network] = "_acme-challenge." + name + ".";
      *dns = DNSChange{acme_hosts_[network], str("txt")};
      json j;
      j["name"] = "_acme-challenge." + name;
      return JSONAnswer(200, j);
    }
    if (p == "/v1/link/acme" && rec.method == "DELETE") {
      acme_.erase(network);
      // The change copies the host before the entry is erased. With nothing stored, the answer is
      // still 200 and no DNS call follows, so DELETE can be repeated.
      if (auto h = acme_hosts_.find(network); h != acme_hosts_.end()) {
        *dns = DNSChange{h->second, std::nullopt};
        acme_hosts_.erase(h);
      }
      return JSONAnswer(200, json::object());
    }
    return Error(405, "method");
  }
  return Error(404, "no-such-route");
}

}  // namespace accountstest
