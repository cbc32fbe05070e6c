// The fake hosted service: routing, the networks, and the watch websocket
// (Beast's server side, as in testing/relay_pairing.cc).
#include "testing/fake_hosted.h"

#include <openssl/evp.h>

#include <utility>  // before Asio: GCC 12 in C++23 mode

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "http/body.h"
#include "http/internal/conn_stream.h"
#include "http/url.h"
#include "netio/kernel.h"

namespace hostedtest {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using json = nlohmann::ordered_json;

namespace {

// Upper bound handed to ReadAll in Serve, 16 MiB. A body that cannot be read is answered 400
// "bad-body", unless a fail rule, the interceptor or a bad path has already decided the answer.
constexpr int64_t kMaxRequestBody = 16 * 1024 * 1024;

// Keys come out in the order the handlers assign them, because json is nlohmann's ordered_json
// here.
Answer JSONAnswer(int status, const json& j) { return Answer{status, j.dump(), {}}; }

Answer Error(int status, std::string_view reason) {
  json j;
  j["error"] = std::string(reason);
  return JSONAnswer(status, j);
}

// Returns two digits for each byte asked for, so RandomHex(4) gives 8 digits and RandomHex(16)
// gives 32.
std::string RandomHex(size_t n) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes(n, '\0');
  FILE* f = std::fopen("/dev/urandom", "rb");
  if (f) {
    (void)std::fread(bytes.data(), 1, n, f);
    std::fclose(f);
  }
  // The bytes are read as unsigned char so that values from 0x80 up do not become negative indexes
  // into kHex. The high half comes first: 0xa7 gives "a7".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The target's path split at "/", each segment decoded; none when a
// segment does not decode or is empty, "." or "..".
std::optional<std::vector<std::string>> Segments(std::string_view target) {
  // Without a '?' find returns npos, and substr then takes the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> out;
  // A bare "/" is a valid path with no segments; Handle later answers it with 404 rather than 400.
  if (path.empty()) return out;
  size_t start = 0;
  // The <= lets a trailing slash be seen: "v1/networks/" has size 12, and after "networks" start
  // is 12 too, so one more round finds an empty segment and refuses the path. After a last segment
  // that is not empty, start is size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // Decoding happens after the split, so an escaped slash does not start a new segment.
    auto seg = http::PathUnescape(path.substr(start, slash - start));
    if (!seg || seg->empty() || *seg == "." || *seg == "..") return std::nullopt;
    out.push_back(std::move(*seg));
    start = slash + 1;
  }
  return out;
}

// Rebuilds a file path from the segments at index from onwards: {"files", "devices", "a.json"}
// with from 1 gives "devices/a.json". When from is past the last segment the result is empty.
std::string Join(const std::vector<std::string>& segs, size_t from) {
  std::string out;
  for (size_t i = from; i < segs.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += segs[i];
  }
  return out;
}

// Beast's request head from ours, for accepting a websocket.
beast::http::request<beast::http::string_body> BeastRequest(const http::Request& r) {
  // The HTTP server has already consumed the request head from the connection, so Beast cannot
  // read it there. This copy lets ServeWatch use the overload of accept that takes a request
  // already read.
  beast::http::request<beast::http::string_body> req;
  req.method_string({r.method.data(), r.method.size()});
  req.target({r.request_uri.data(), r.request_uri.size()});
  // Beast writes the version as major * 10 + minor, so 11 is HTTP/1.1, the lowest version a
  // websocket upgrade may use.
  req.version(11);
  req.set(beast::http::field::host, beast::string_view(r.host.data(), r.host.size()));
  for (const auto& f : r.header.Fields()) {
    for (const auto& v : f.values) {
      // insert, unlike set, keeps repeated fields, so a header with several values reaches Beast
      // complete.
      req.insert(beast::string_view(f.name.data(), f.name.size()),
                 beast::string_view(v.data(), v.size()));
    }
  }
  return req;
}

}  // namespace

// State of one network, guarded by mu_ apart from the relay object, which Serve and Close use
// through a pointer after releasing the lock. That works because the map holds networks by
// unique_ptr and nothing here erases one.
struct FakeHosted::Network {
  std::string id;
  // Founding and device credentials share this set and open the same routes.
  std::set<std::string> credentials;
  // Directories have no entry of their own; they exist only as prefixes of these paths.
  std::map<std::string, std::string> files;  // path -> bytes
  // Invites not yet used; enrolling erases the one presented.
  std::set<std::string> invites;
  std::optional<bool> relay_default;
  // Documents are kept as the raw text received, and only after json::accept has passed them.
  std::map<std::string, std::string> statuses;  // device -> doc
  // Device id and its "retire" flag, in order of arrival.
  std::vector<std::pair<std::string, bool>> leaves;
  std::unique_ptr<relaytest::RelayPairing> relay;
};

// One open watch websocket. It is shared because Announce and CutWatches copy the pointers out
// from under mu_ and may still use a watch after its ServeWatch thread has removed it from the
// list.
struct FakeHosted::Watch {
  std::string network_id;
  std::shared_ptr<netio::Conn> conn;
  // Serialises every write to conn: ours and Beast's own.
  std::recursive_mutex write_mu;

  // Callable from any thread. The lock covers the whole frame, so two announcements, or an
  // announcement and a frame written by Beast, cannot mix on the wire. Returns false when the
  // write fails.
  bool Send(std::string_view text) {
    std::string frame = relaytest::ServerFrame(true, text);
    std::lock_guard lk(write_mu);
    return conn->Write(frame.data(), frame.size()).has_value();
  }
};

FakeHosted::FakeHosted() : FakeHosted(Options{}) {}

// Listens before returning, so URL and address are usable at once; a failed listen aborts the test
// program. The serving thread starts last because its handler uses the members set up before it.
FakeHosted::FakeHosted(Options options) : options_(std::move(options)) {
  auto l = netio::Listen("tcp", options_.listen);
  if (!l) {
    fmt::print(stderr, "fake hosted: listen: {}\n", l.error());
    std::abort();
  }
  listener_ = *l;
  // Read back from the listener rather than from the options, so that a request for port 0 shows
  // the port really bound.
  addr_ = listener_->LocalAddr().String();
  http::ServerConfig cfg;
  cfg.handler = [this](http::ResponseWriter& w, http::Request& req) { Serve(w, req); };
  cfg.thread_name = "fake-hosted";
  server_ = std::make_unique<http::Server>(std::move(cfg));
  serving_ = std::thread([this] { (void)server_->Serve(listener_); });
}

FakeHosted::~FakeHosted() {
  Close();
  server_.reset();  // joins the connection threads before the state goes
}

// Collects the watches and pairings under mu_ but closes them after releasing it, since the
// connection threads need mu_ to finish and a pairing's callback takes it in Announce. The
// destructor calls this again after an explicit Close; watches_ is then empty and serving_ is no
// longer joinable.
void FakeHosted::Close() {
  std::vector<std::shared_ptr<Watch>> live;
  std::vector<relaytest::RelayPairing*> pairings;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock as the swap. A watch still in its handshake is therefore either in
    // the list taken here, or sees closed_ in ServeWatch and closes itself.
    closed_ = true;
    live.swap(watches_);
    for (auto& [id, n] : networks_) pairings.push_back(n->relay.get());
  }
  for (auto& w : live) (void)w->conn->Close();
  for (auto* p : pairings) p->Close();
  if (server_) (void)server_->Close();
  if (serving_.joinable()) serving_.join();
}

// The first 40 of the 64 hex digits of a SHA-256. It has the length of a git blob id but is not
// one, so it cannot be compared with ids computed by git.
std::string FakeHosted::SHA(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len)).substr(0, 40);
}

// Call with mu_ held. An empty wanted_id asks for a generated one: with next_id_ at 7 it is
// "net-0007" followed by 8 random hex digits. The credential returned is already registered with
// the network.
FoundedNetwork FakeHosted::CreateLocked(std::string wanted_id) {
  auto n = std::make_unique<Network>();
  n->id = wanted_id.empty() ? fmt::format("net-{:04d}{}", next_id_++, RandomHex(4))
                            : std::move(wanted_id);
  std::string cred = "auth-" + RandomHex(16);
  n->credentials.insert(cred);
  const std::string id = n->id;
  // The pairing calls this to summon a peer. It captures the id rather than the Network and goes
  // through Announce, which takes mu_, so mu_ must not be held by the thread that triggers it.
  // Every watch of the network receives the message; "to" tells which device is meant.
  n->relay = std::make_unique<relaytest::RelayPairing>(
      [this, id](const std::string& self, const std::string& peer) {
        json j;
        j["type"] = "relay-connect";
        j["to"] = peer;
        j["from"] = self;
        Announce(id, j.dump());
      });
  networks_.emplace(id, std::move(n));
  return {id, cred};
}

FoundedNetwork FakeHosted::CreateNetwork() {
  std::lock_guard lk(mu_);
  return CreateLocked();
}

// Adds to the credentials already valid instead of replacing them. An unknown network gives "".
std::string FakeHosted::AddCredential(std::string_view network_id) {
  std::lock_guard lk(mu_);
  auto it = networks_.find(network_id);
  if (it == networks_.end()) return "";
  std::string cred = "dev-" + RandomHex(16);
  it->second->credentials.insert(cred);
  return cred;
}

// Call with mu_ held. The sha is computed first because the bytes are moved into the map
// afterwards. It announces nothing; callers do so once they have released mu_.
std::string FakeHosted::PutLocked(Network& n, const std::string& path, std::string data) {
  std::string sha = SHA(data);
  n.files[path] = std::move(data);
  return sha;
}

// Overwrites without the sha check of the PUT route. The inner scope ends the lock before
// AnnounceChanged, which takes mu_ itself.
std::string FakeHosted::PutFile(std::string_view network_id, std::string_view path,
                                std::string_view data) {
  std::string sha;
  {
    std::lock_guard lk(mu_);
    auto it = networks_.find(network_id);
    if (it == networks_.end()) return "";
    sha = PutLocked(*it->second, std::string(path), std::string(data));
  }
  AnnounceChanged(network_id);
  return sha;
}

std::optional<std::string> FakeHosted::File(std::string_view network_id,
                                            std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = networks_.find(network_id);
  if (it == networks_.end()) return std::nullopt;
  auto f = it->second->files.find(std::string(path));
  if (f == it->second->files.end()) return std::nullopt;
  return f->second;
}

// Unlike PutFile this sends no "changed" message, so open watches do not learn of the removal.
// Returns true only when a file was there.
bool FakeHosted::RemoveFile(std::string_view network_id, std::string_view path) {
  std::lock_guard lk(mu_);
  auto it = networks_.find(network_id);
  return it != networks_.end() && it->second->files.erase(std::string(path)) > 0;
}

// An empty value makes the membership route report null. An unknown network is ignored.
void FakeHosted::SetRelayDefault(std::string_view network_id, std::optional<bool> on) {
  std::lock_guard lk(mu_);
  if (auto it = networks_.find(network_id); it != networks_.end()) it->second->relay_default = on;
}

// When off, membership answers 404 "no-such-route" to callers with a good credential, as if the
// route did not exist.
void FakeHosted::SetMembershipRoute(bool served) {
  std::lock_guard lk(mu_);
  membership_route_ = served;
}

// Applies to for-account only; for-group does not look at the receipt.
void FakeHosted::SetRequireSignInReceipt(bool required) {
  std::lock_guard lk(mu_);
  require_receipt_ = required;
}

std::optional<std::string> FakeHosted::Status(std::string_view network_id,
                                              std::string_view device) const {
  std::lock_guard lk(mu_);
  auto it = networks_.find(network_id);
  if (it == networks_.end()) return std::nullopt;
  auto s = it->second->statuses.find(std::string(device));
  if (s == it->second->statuses.end()) return std::nullopt;
  return s->second;
}

// An unknown network and one without leaves both give an empty list.
std::vector<std::pair<std::string, bool>> FakeHosted::Leaves(std::string_view network_id) const {
  std::lock_guard lk(mu_);
  auto it = networks_.find(network_id);
  return it == networks_.end() ? std::vector<std::pair<std::string, bool>>{} : it->second->leaves;
}

std::optional<std::string> FakeHosted::NetworkOfConversation(
    std::string_view conversation_id) const {
  std::lock_guard lk(mu_);
  auto it = conversation_networks_.find(conversation_id);
  if (it == conversation_networks_.end()) return std::nullopt;
  return it->second;
}

// Rules are tried in the order added and the first that matches answers. match is a substring of
// the decoded path, and an empty one fits every request. With times 2 the next two matching
// requests fail and the rule is dropped; it is counted down after answering, so 0 still fails one.
void FakeHosted::FailNext(int status, std::string reason, int times, std::string match) {
  std::lock_guard lk(mu_);
  fails_.push_back(FailRule{status, std::move(reason), times, std::move(match)});
}

void FakeHosted::SetInterceptor(Interceptor fn) {
  std::lock_guard lk(mu_);
  interceptor_ = std::move(fn);
}

std::vector<RecordedRequest> FakeHosted::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// Compares the end of the decoded path; an empty suffix counts all requests with that method.
int FakeHosted::CountRequests(std::string_view method, std::string_view suffix) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& r : requests_) {
    if (r.method == method && r.path.ends_with(suffix)) ++n;
  }
  return n;
}

void FakeHosted::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// Counts watches whose handshake is done and whose thread has not yet removed them, so it may lag
// briefly behind a disconnect.
int FakeHosted::WatchesOpen() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(watches_.size());
}

int FakeHosted::WatchesOpened() const {
  std::lock_guard lk(mu_);
  return watches_opened_;
}

// Counts text messages that read "ping", not websocket ping frames, which Beast handles inside
// read. Pings are counted even while pongs are off.
int FakeHosted::PingsSeen() const {
  std::lock_guard lk(mu_);
  return pings_;
}

void FakeHosted::SetPongs(bool answer) {
  std::lock_guard lk(mu_);
  pongs_ = answer;
}

// Copies the matching watches under mu_ and writes after releasing it, so a slow client cannot
// block the rest of the fake. Failed writes are ignored here; the watch's own read loop takes it
// off the list.
void FakeHosted::Announce(const std::string& id, const std::string& text) {
  std::vector<std::shared_ptr<Watch>> targets;
  {
    std::lock_guard lk(mu_);
    for (const auto& w : watches_) {
      if (w->network_id == id) targets.push_back(w);
    }
  }
  for (const auto& w : targets) (void)w->Send(text);
}

void FakeHosted::AnnounceChanged(std::string_view network_id) {
  Announce(std::string(network_id), R"({"type":"changed"})");
}

void FakeHosted::SendOnWatches(std::string_view network_id, std::string_view text) {
  Announce(std::string(network_id), std::string(text));
}

// Copies the list rather than emptying it: each ServeWatch thread removes its own entry when its
// read fails. closed_ stays unset, so clients can connect again.
void FakeHosted::CutWatches() {
  std::vector<std::shared_ptr<Watch>> live;
  {
    std::lock_guard lk(mu_);
    live = watches_;
  }
  for (const auto& w : live) (void)w->conn->Close();
}

// The reference stays valid after the lock is released, because the pairing is owned through
// pointers and does not move when the map grows. An unknown id aborts.
relaytest::RelayPairing& FakeHosted::Relay(std::string_view network_id) {
  std::lock_guard lk(mu_);
  auto it = networks_.find(network_id);
  if (it == networks_.end()) {
    fmt::print(stderr, "fake hosted: no network {}\n", network_id);
    std::abort();
  }
  return *it->second->relay;
}

// Records the request, then takes the first answer from this order: fail rule, interceptor, 400
// for a bad path, 400 for an unreadable body, websocket route, Handle. A failed or intercepted
// request thus still shows in Requests.
void FakeHosted::Serve(http::ResponseWriter& w, http::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.request_uri;
  rec.path = req.url.path;
  rec.header = req.header;
  auto body = http::ReadAll(*req.body, kMaxRequestBody);
  if (body) rec.body = std::move(*body);

  Interceptor intercept;
  std::optional<Answer> answer;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(rec);
    // Copied so that it can run without mu_, which lets an interceptor call the fake's own
    // methods.
    intercept = interceptor_;
    for (auto it = fails_.begin(); it != fails_.end(); ++it) {
      if (!it->match.empty() && rec.path.find(it->match) == std::string::npos) continue;
      answer = Error(it->status, it->reason);
      // erase invalidates the iterator; the break right after it keeps the loop from stepping on.
      if (--it->times <= 0) fails_.erase(it);
      break;
    }
  }
  if (!answer && intercept) answer = intercept(rec);
  // Split from the raw target, not from rec.path, where an escaped slash could no longer be told
  // from a separator.
  auto segs = Segments(rec.target);
  if (!answer && !segs) answer = Error(400, "bad-path");
  if (!answer && !body) answer = Error(400, "bad-body");
  if (!answer) {
    const auto& s = *segs;
    // The websockets take the connection over.
    if (s.size() == 4 && s[0] == "v1" && s[1] == "networks" &&
        (s[3] == "watch" || s[3] == "relay") && req.method == "GET") {
      std::string auth = rec.header.Get("Authorization");
      bool known = false, allowed = false;
      relaytest::RelayPairing* pairing = nullptr;
      {
        std::lock_guard lk(mu_);
        auto it = networks_.find(s[2]);
        if (it != networks_.end()) {
          known = true;
          // "Bearer " is 7 characters. The prefix test must come first, since substr(7) throws on
          // a shorter header.
          allowed = auth.starts_with("Bearer ") && it->second->credentials.contains(auth.substr(7));
          pairing = it->second->relay.get();
        }
      }
      if (!known) {
        answer = Error(404, "no-such-network");
      } else if (!allowed) {
        answer = Error(403, "bad-credential");
      } else if (s[3] == "watch") {
        // Both websocket branches return at once, because the code below would write an ordinary
        // response to a connection that has been taken over.
        ServeWatch(w, req, s[2]);
        return;
      } else {
        pairing->Serve(w, req, relaytest::QueryValue(req.url.raw_query, "self"),
                       relaytest::QueryValue(req.url.raw_query, "peer"));
        return;
      }
    }
  }
  if (!answer) answer = Handle(rec, *segs);

  for (const auto& f : answer->header.Fields()) w.Header().SetValues(f.name, f.values);
  // Set only when the answer brought none, so an interceptor can choose its own type.
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "application/json");
  // Replaces any length the answer carried. A HEAD request gets this length too, but no body.
  w.Header().Set("Content-Length", std::to_string(answer->body.size()));
  w.WriteHeader(answer->status);
  if (!answer->body.empty() && req.method != "HEAD") (void)w.Write(answer->body);
}

// Handles the routes that need no existing network and passes the rest to NetworkRoute. It takes
// mu_ itself, so call it without the lock.
Answer FakeHosted::Handle(const RecordedRequest& rec, const std::vector<std::string>& s) {
  if (s.size() < 2 || s[0] != "v1" || s[1] != "networks") return Error(404, "no-such-route");
  const std::string auth = rec.header.Get("Authorization");
  if (s.size() == 2) {
    if (rec.method != "POST") return Error(405, "method");
    std::lock_guard lk(mu_);
    FoundedNetwork f = CreateLocked();
    json j;
    j["network_id"] = f.network_id;
    j["authority_credential"] = f.authority_credential;
    return JSONAnswer(201, j);
  }
  if (s.size() == 3 && (s[2] == "for-account" || s[2] == "for-group")) {
    if (rec.method != "POST") return Error(405, "method");
    if (auth != "Bearer " + options_.account_token) return Error(403, "bad-account-token");
    // With exceptions off, malformed JSON gives a discarded value, which the is_object test
    // refuses along with arrays and scalars.
    json body = json::parse(rec.body, nullptr, false);
    if (!body.is_object() || !body.contains("device_id") || !body["device_id"].is_string())
      return Error(400, "bad-body");
    std::lock_guard lk(mu_);
    std::string key, id;
    std::map<std::string, std::string, std::less<>>* table = nullptr;
    if (s[2] == "for-account") {
      id = options_.account_network_id;
      if (require_receipt_ && !body.contains("signin_receipt"))
        return Error(403, "signin-receipt-required");
      // All for-account calls that get this far share this key, so they lead to one network.
      key = options_.account_token;
      table = &account_networks_;
    } else {
      if (!body.contains("conversation_id") || !body["conversation_id"].is_string())
        return Error(400, "bad-body");
      key = body["conversation_id"].get<std::string>();
      table = &conversation_networks_;
    }
    // The first caller creates the network and later ones join it: two devices posting the same
    // conversation_id get the same network_id and two different credentials. For a group id is
    // still empty, so CreateLocked generates one. The founding credential is not handed out here.
    auto it = table->find(key);
    if (it == table->end()) it = table->emplace(key, CreateLocked(id).network_id).first;
    std::string cred = "dev-" + RandomHex(16);
    networks_.find(it->second)->second->credentials.insert(cred);
    json j;
    j["network_id"] = it->second;
    j["credential"] = cred;
    return JSONAnswer(201, j);
  }
  // At least three segments are left here. For /v1/networks/n1/files/devices/a.json the id is "n1"
  // and the tail is {"files", "devices", "a.json"}.
  std::vector<std::string> tail(s.begin() + 3, s.end());
  return NetworkRoute(rec, s[2], tail);
}

Answer FakeHosted::NetworkRoute(const RecordedRequest& rec, const std::string& id,
                                const std::vector<std::string>& tail) {
  if (tail.empty()) return Error(404, "no-such-route");
  const std::string& what = tail[0];
  const std::string rest = Join(tail, 1);
  const std::string auth = rec.header.Get("Authorization");
  // A unique_lock, because the file PUT must release mu_ before it announces.
  std::unique_lock lk(mu_);
  auto it = networks_.find(id);
  if (it == networks_.end()) return Error(404, "no-such-network");
  Network& n = *it->second;

  // Placed before the credential check because an enrolling device has no credential yet; the
  // invite stands in for one. erase both tests and consumes it, so a second use gets 403.
  if (what == "enroll" && tail.size() == 1 && rec.method == "POST") {
    json body = json::parse(rec.body, nullptr, false);
    if (!body.is_object() || !body.contains("invite") || !body["invite"].is_string())
      return Error(400, "bad-body");
    if (n.invites.erase(body["invite"].get<std::string>()) == 0) return Error(403, "bad-invite");
    std::string cred = "dev-" + RandomHex(16);
    n.credentials.insert(cred);
    json j;
    j["device_credential"] = cred;
    return JSONAnswer(201, j);
  }
  if (!auth.starts_with("Bearer ") || !n.credentials.contains(auth.substr(7)))
    return Error(403, "bad-credential");

  if (what == "invites" && tail.size() == 1 && rec.method == "POST") {
    std::string invite = "inv-" + RandomHex(12);
    n.invites.insert(invite);
    json j;
    j["invite"] = invite;
    // A fixed base plus 604800000, seven days in milliseconds, so every invite reports the same
    // value. Enrolling does not look at it.
    j["expires_at"] = int64_t{1767225600000} + 7 * 24 * 3600 * 1000LL;
    return JSONAnswer(201, j);
  }
  if (what == "files" && !rest.empty()) {
    if (rec.method == "GET") {
      auto f = n.files.find(rest);
      if (f == n.files.end()) return Error(404, "not-found");
      json j;
      j["content"] = base::Base64Encode(f->second);
      j["sha"] = SHA(f->second);
      return JSONAnswer(200, j);
    }
    if (rec.method == "PUT") {
      json body = json::parse(rec.body, nullptr, false);
      if (!body.is_object() || !body.contains("content") || !body["content"].is_string())
        return Error(400, "bad-body");
      std::string want = body.contains("sha") && body["sha"].is_string()
                             ? body["sha"].get<std::string>()
                             : std::string();
      auto f = n.files.find(rest);
      // Without a sha the PUT is a create and conflicts if the file exists. With one it is a
      // replace and conflicts if the file is gone or its current sha differs. This is tested
      // before the content is decoded, so a stale sha with bad base64 gets 409, not 400.
      if (want.empty() ? f != n.files.end() : (f == n.files.end() || SHA(f->second) != want))
        return Error(409, "conflict");
      auto bytes = base::Base64Decode(body["content"].get<std::string>());
      if (!bytes) return Error(400, "bad-content");
      json j;
      j["sha"] = PutLocked(n, rest, std::move(*bytes));
      // Announce locks mu_ again, so it must be free by now; n is not used after this point.
      lk.unlock();
      AnnounceChanged(id);
      return JSONAnswer(200, j);
    }
  }
  if (what == "dir" && !rest.empty() && rec.method == "GET") {
    json rows = json::array();
    const std::string prefix = rest + "/";
    for (const auto& [path, data] : n.files) {
      // Lists direct children only. For "devices" the prefix is "devices/": "devices/a.json" gives
      // a row named "a.json", while "devices/x/b.json" is skipped and "x" gets no row.
      if (!path.starts_with(prefix) || path.find('/', prefix.size()) != std::string::npos) continue;
      json row;
      row["name"] = path.substr(prefix.size());
      row["sha"] = SHA(data);
      rows.push_back(row);
    }
    // A directory without direct files cannot be told from a missing one, so both are 404.
    if (rows.empty()) return Error(404, "not-found");
    return JSONAnswer(200, rows);
  }
  if (what == "membership" && tail.size() == 1 && rec.method == "GET") {
    if (!membership_route_) return Error(404, "no-such-route");
    json j;
    if (auto f = n.files.find("network.json"); f != n.files.end()) {
      j["network"] = {{"content", base::Base64Encode(f->second)}, {"sha", SHA(f->second)}};
    } else {
      j["network"] = nullptr;
    }
    json devices = json::array();
    for (const auto& [path, data] : n.files) {
      // 8 is the length of "devices/": the name starts there, and a further slash marks a file in
      // a deeper directory, which is left out.
      if (!path.starts_with("devices/") || path.find('/', 8) != std::string::npos) continue;
      devices.push_back(
          {{"name", path.substr(8)}, {"content", base::Base64Encode(data)}, {"sha", SHA(data)}});
    }
    j["devices"] = devices;
    j["relay_default"] = n.relay_default ? json(*n.relay_default) : json(nullptr);
    return JSONAnswer(200, j);
  }
  if (what == "status") {
    if (tail.size() == 2 && rec.method == "PUT") {
      // This check is what lets the GET below parse every stored document without handling errors.
      if (!json::accept(rec.body)) return Error(400, "bad-body");
      n.statuses[tail[1]] = rec.body;
      return Answer{204, "", {}};
    }
    if (tail.size() == 1 && rec.method == "GET") {
      json devices = json::object();
      for (const auto& [dev, doc] : n.statuses) devices[dev] = json::parse(doc);
      json j;
      j["devices"] = devices;
      return JSONAnswer(200, j);
    }
  }
  if (what == "group-leave" && tail.size() == 1 && rec.method == "POST") {
    json body = json::parse(rec.body, nullptr, false);
    if (!body.is_object() || !body.contains("device_id") || !body["device_id"].is_string())
      return Error(400, "bad-body");
    // A body without "retire" counts as false. The leave is only recorded; the device's
    // credentials and status stay as they are.
    n.leaves.emplace_back(body["device_id"].get<std::string>(), body.value("retire", false));
    return JSONAnswer(200, json::object());
  }
  // Known routes with an unsupported method also end here, so a DELETE on a file gets 404 rather
  // than 405.
  return Error(404, "no-such-route");
}

// Runs on the connection's thread for as long as the watch lives: handshake, registration, read
// loop, removal. Call without mu_, which is taken for short steps only.
void FakeHosted::ServeWatch(http::ResponseWriter& w, http::Request& req, const std::string& id) {
  auto req_head = BeastRequest(req);
  auto h = w.Hijack();
  if (!h) return;
  auto watch = std::make_shared<Watch>();
  watch->network_id = id;
  watch->conn = h->conn;
  // The stream holds a plain pointer to the connection. watch is declared earlier and so outlives
  // it.
  ws::stream<http::internal::ConnStream> stream(http::internal::ConnStream(watch->conn.get()));
  // Beast writes frames of its own while reading, such as replies to ping and close. Sharing the
  // mutex keeps them from cutting into a frame that Send is writing from another thread.
  stream.next_layer().set_write_mutex(&watch->write_mu);
  // A message over 64 KiB makes read fail, which ends the watch.
  stream.read_message_max(64 * 1024);
  boost::system::error_code ec;
  stream.accept(req_head, ec);
  if (ec) {
    (void)watch->conn->Close();
    return;
  }
  {
    // Registration comes after accept, so no announcement can reach the client ahead of the
    // handshake response.
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)watch->conn->Close();
      return;
    }
    ++watches_opened_;
    watches_.push_back(watch);
  }
  for (;;) {
    // A fresh buffer for each message, since read appends to what the buffer already holds.
    beast::flat_buffer buf;
    stream.read(buf, ec);
    if (ec) break;
    std::string msg = beast::buffers_to_string(buf.data());
    if (msg != "ping") continue;
    bool answer;
    {
      std::lock_guard lk(mu_);
      ++pings_;
      answer = pongs_;
    }
    if (answer && !watch->Send("pong")) break;
  }
  {
    std::lock_guard lk(mu_);
    // Finds nothing when Close has already swapped the list out, which is harmless.
    std::erase(watches_, watch);
  }
  (void)watch->conn->Close();
}

}  // namespace hostedtest
