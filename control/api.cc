// The route table, the JSON writer and the Config's reads.
#include <cmath>
#include <utility>

#include "control/internal/api.h"
#include "control/internal/commands.h"
#include "control/internal/dial_conns.h"
#include "control/server.h"
#include "http/body.h"
#include "http/url.h"

namespace control::internal {
namespace {

// The body of the one answer that cannot fail to encode.
constexpr std::string_view kRenderFailure = R"({"error":"render response"})";

// Looks through arrays and objects for a number JSON cannot express. The library would write NaN
// or an infinity as null without an error, so the check has to come before the dump.
bool Encodable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : v) {
        if (!Encodable(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The headers have to be set before WriteHeader, which sends them. By the time the body is written
// the status is out, so a failed write can no longer be reported to the client and its result is
// dropped.
void WriteBody(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

// Renders the whole body before sending anything, so that a value that fails to encode can still
// turn the caller's status into a 500.
void WriteJSON(http::ResponseWriter& w, int status, const Json& v) {
  std::string body;
  bool ok = Encodable(v);
  if (ok) {
    try {
      // Writes compact JSON on one line. Invalid UTF-8 in a string is replaced by the replacement
      // character instead of throwing, so a badly encoded name does not cost the whole answer.
      body = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) {
    WriteBody(w, http::kStatusInternalServerError, kRenderFailure);
    return;
  }
  WriteBody(w, status, body);
}

void WriteError(http::ResponseWriter& w, int status, std::string_view text,
                std::string_view reason) {
  Json v = Json::object();
  v["error"] = text;
  if (!reason.empty()) v["reason"] = reason;
  WriteJSON(w, status, v);
}

// Returns the first value for key that decodes: "port=22&port=23" gives "22". A pair whose key or
// value has a bad escape is passed over and the search goes on. A missing key and an empty value
// both give an empty string, so callers cannot tell them apart.
std::string QueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // The query moves past this pair before the checks below, so that each continue makes
    // progress.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A pair holding ";" is refused by the form reader, as a whole.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Without "=" the position is npos, so the whole pair is the key and its value is empty.
    size_t eq = pair.find('=');
    auto k = http::QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = http::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                              : pair.substr(eq + 1));
    if (!v) continue;
    return *v;
  }
  return {};
}

// A request without a body reads as an empty string and not as an error. Otherwise kMaxRequestBody
// is passed as the limit on what is read.
base::Result<std::string> ReadBody(http::Request& r) {
  if (!r.body) return std::string();
  return http::ReadAll(*r.body, kMaxRequestBody);
}

// ---- the Config's reads ----

Api::Api(Config cfg)
    : cfg_(std::move(cfg)), clock_(cfg_.Clock ? *cfg_.Clock : base::SystemClock()) {}

// Like the reads below, this calls the Config's function anew each time and keeps no copy. A
// function that was not set gives an empty value, here a null engine, which callers must expect.
std::shared_ptr<control::Engine> Api::engine() const {
  return cfg_.Engine ? cfg_.Engine() : nullptr;
}

std::vector<syncer::PeerTier> Api::tiers() const {
  return cfg_.Tiers ? cfg_.Tiers() : std::vector<syncer::PeerTier>{};
}

NetInfo Api::info() const { return cfg_.Info ? cfg_.Info() : NetInfo{}; }

std::string Api::frontDoor() const { return cfg_.FrontDoor ? cfg_.FrontDoor() : std::string(); }

ListenPortInfo Api::listenPort() const {
  return cfg_.ListenPort ? cfg_.ListenPort() : ListenPortInfo{};
}

std::vector<SavedNetwork> Api::savedNetworks() const {
  return cfg_.SavedNetworks ? cfg_.SavedNetworks() : std::vector<SavedNetwork>{};
}

std::vector<frontdoor::Peer> Api::frontDoorPeers() const {
  return cfg_.FrontDoorPeers ? cfg_.FrontDoorPeers() : std::vector<frontdoor::Peer>{};
}

std::string Api::peerStamp() const { return cfg_.PeerStamp ? cfg_.PeerStamp() : std::string(); }

// A non-empty word from the Config wins. Otherwise the engine decides: present means "running",
// null means "unenrolled".
std::string Api::state(const std::shared_ptr<control::Engine>& eng) const {
  if (cfg_.State) {
    if (std::string word = cfg_.State(); !word.empty()) return word;
  }
  return eng ? "running" : "unenrolled";
}

// ---- the route table ----

void Routes::Handle(std::string method, std::string path, Fn fn) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(fn)});
}

// Goes through the routes in the order they were registered and runs the first match, so an
// earlier route hides a later one with the same method and path. Paths must match exactly.
void Routes::Serve(http::ResponseWriter& w, http::Request& r) const {
  for (const Route& route : routes_) {
    // A HEAD request is served by the GET route of the same path, so reads need no route of their
    // own for it.
    bool method_ok = r.method == route.method || (route.method == "GET" && r.method == "HEAD");
    if (method_ok && r.url.path == route.path) {
      route.fn(w, r);
      return;
    }
  }
  WriteError(w, http::kStatusNotFound,
             fmt::format("no such endpoint: {} {}", r.method, r.url.path));
}

// Fills the table completely before returning; the handler then only reads it. Copies of the
// handler share one table through the shared pointer, which keeps it alive as long as any of them.
// A null dials gets a DialConns of its own.
http::Handler NewHandler(Config cfg, std::shared_ptr<DialConns> dials) {
  auto api = std::make_shared<const Api>(std::move(cfg));
  auto routes = std::make_shared<Routes>();
  RegisterReads(*routes, api);
  RegisterCommands(*routes, api);
  RegisterGroupFiles(*routes, api);
  RegisterDial(*routes, api, dials ? dials : std::make_shared<DialConns>());
  return [routes](http::ResponseWriter& w, http::Request& r) { routes->Serve(w, r); };
}

}  // namespace control::internal
