// The hosted client's request core, its errors and the store's file routes.
#include "hosted/client.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/ip.h"
#include "base/text.h"
#include "egress/http_client.h"
#include "egress/secret_road.h"
#include "hosted/internal.h"
#include "http/body.h"
#include "http/message.h"

namespace hosted {

using store::Entry;
using store::File;

// Wraps ErrNotFound, so a caller that tells the two apart has to test for this error first.
const base::Error errNoAddressBookRoute =
    base::Wrap(ErrNotFound, "the worker predates the address-book route");

namespace internal {

// Strips slashes at both ends only: "//a//b/" becomes "a//b", whose empty middle segment
// EscapeStorePath then refuses.
std::string TrimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

bool UsableSegment(std::string_view s) { return !s.empty() && s != "." && s != ".."; }

// Escapes segment by segment so that the separating slashes survive. Any empty, "." or ".."
// segment fails the whole path, which keeps a store path from climbing out of its route.
base::Result<std::string> EscapeStorePath(std::string_view method, std::string_view store_path) {
  const std::string trimmed = TrimSlashes(store_path);
  std::string out;
  size_t start = 0;
  // The bound is inclusive so that an empty path still yields one empty segment and is refused.
  // For "devices/x" (size 9) the slash is at 7, the next start is 8, the last segment ends at 9,
  // and start 10 ends the loop.
  while (start <= trimmed.size()) {
    size_t slash = trimmed.find('/', start);
    if (slash == std::string::npos) slash = trimmed.size();
    std::string_view seg = std::string_view(trimmed).substr(start, slash - start);
    if (!UsableSegment(seg)) {
      return base::Failf("hosted: {} {}: the path has an empty, \".\" or \"..\" segment", method,
                         base::Quote(trimmed));
    }
    if (!out.empty()) out.push_back('/');
    out += http::PathEscape(seg);
    start = slash + 1;
  }
  return out;
}

bool LoopbackHost(const std::string& host) { return egress::LoopbackHost(host); }

base::Status CheckSecretRoad(const http::URL& url) {
  return egress::CheckSecretRoad(url, "the network's credentials", "worker");
}

// Turns the library's parse exception into an error result; an empty body fails this way too.
base::Result<nlohmann::json> ParseJSON(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("{}", e.what());
  }
}

base::Result<nlohmann::json> ParseObject(std::string_view body) {
  auto j = ParseJSON(body);
  if (!j) return j;
  if (!j->is_object()) return base::Failf("the answer is not a JSON object");
  return j;
}

// A missing or null member comes back as an empty string, not as an error; only a value of another
// type fails. Callers that need the member must check for emptiness themselves, as PutFile does
// with "sha".
base::Result<std::string> StringField(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Failf("\"{}\" is not a string", key);
  return it->get<std::string>();
}

// dump() throws on strings that are not valid UTF-8, so the exception is caught here and becomes
// an ordinary error before anything is sent.
base::Result<std::string> Encode(std::string_view method, std::string_view path,
                                 const nlohmann::ordered_json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("hosted: {} {}: encode the request: {}", method, path, e.what());
  }
}

}  // namespace internal

using namespace internal;

// Parses without exceptions because error bodies may be anything, such as an HTML page from a
// proxy. A failed parse gives a discarded value, which is not an object, so the result is simply
// "".
std::string ReasonOf(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return "";
  auto it = j.find("error");
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Builds the text from the service's reason, or from the standard status text when there is none,
// and attaches the HostedError as payload. With a sentinel, its text is appended and it is wrapped
// as well, so callers can match on the kind of failure without reading the message.
base::Error MakeHostedError(std::string_view method, std::string_view path, int status,
                            std::string_view body, const base::Error& sentinel) {
  HostedError e{std::string(method), std::string(path), status, ReasonOf(body), sentinel};
  // The text must be built before e is moved into the payload, since it reads e.reason.
  std::string text =
      fmt::format("hosted: {} {}: {} {}", method, path, status,
                  e.reason.empty() ? http::StatusText(status) : std::string_view(e.reason));
  if (!sentinel) return base::WithPayload(std::move(text), std::move(e));
  text = fmt::format("{}: {}", text, sentinel.text());
  return base::WithPayload(std::move(text), std::move(e), sentinel);
}

// Maps the statuses callers act on to sentinels: 403 denied, 404 not found, 409 conflict, 429 and
// 503 overloaded. Any other status, 500 for example, keeps an empty sentinel and carries only the
// payload and text.
base::Error StatusError(std::string_view method, std::string_view path, int status,
                        std::string_view body) {
  base::Error sentinel;
  switch (status) {
    case 403:
      sentinel = ErrDenied;
      break;
    case 404:
      sentinel = ErrNotFound;
      break;
    case 409:
      sentinel = ErrConflict;
      break;
    case 429:
    case 503:
      sentinel = ErrOverloaded;
      break;
    default:
      break;
  }
  return MakeHostedError(method, path, status, body, sentinel);
}

HostedClient::HostedClient(std::string base_url, std::string network_id, std::string credential,
                           std::optional<http::Client> http, HostedSettings settings)
    : base_url_([&] {
        while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
        return std::move(base_url);
      }()),
      network_id_(std::move(network_id)),
      credential_(std::move(credential)),
      http_(http ? std::move(*http) : egress::DefaultHTTPClient()),
      settings_(std::move(settings)) {}

HostedClient::~HostedClient() = default;

std::shared_ptr<HostedClient> NewHostedClient(std::string base_url, std::string network_id,
                                              std::string credential,
                                              std::optional<http::Client> http,
                                              HostedSettings settings) {
  return std::make_shared<HostedClient>(std::move(base_url), std::move(network_id),
                                        std::move(credential), std::move(http),
                                        std::move(settings));
}

// Builds the path below the network's prefix, for example "/v1/networks/n1/files/network.json".
// The id is checked and escaped here, but the tail is inserted as it is, so callers must pass one
// that is already escaped.
base::Result<std::string> HostedClient::NetworkRoute(std::string_view method,
                                                     std::string_view tail) const {
  if (!UsableSegment(network_id_)) {
    return base::Failf("hosted: {} {}: {} is not a usable network id", method, tail,
                       base::Quote(network_id_));
  }
  return fmt::format("/v1/networks/{}/{}", http::PathEscape(network_id_), tail);
}

// Hands out a copy of the pointer taken under the lock. A request keeps the ladder it started with
// even if WithKeeperRungs installs another one meanwhile.
std::shared_ptr<KeeperLadder> HostedClient::Ladder() const {
  std::lock_guard lk(ladder_mu_);
  return ladder_;
}

// Without a ladder every request takes the public lane to base_url_; with one, the ladder chooses
// and gets base_url_ as an argument.
Rung HostedClient::PickRung(const std::shared_ptr<KeeperLadder>& ladder) const {
  if (!ladder) return {std::string(kLanePublic), base_url_};
  return ladder->Pick(base_url_);
}

// Installs a fresh ladder, replacing any earlier one. The overlay client lives on the ladder, so
// WithOverlayDial has to be called after this, and again after each replacement.
void HostedClient::WithKeeperRungs(std::string own, std::function<std::string()> overlay,
                                   LogFunc logf) {
  auto ladder = std::make_shared<KeeperLadder>(std::move(own), std::move(overlay), std::move(logf));
  std::lock_guard lk(ladder_mu_);
  ladder_ = std::move(ladder);
}

// Does nothing when no ladder is installed or the dial function is empty. The overlay client takes
// over the timeout of http_, so both lanes share the same overall limit.
void HostedClient::WithOverlayDial(http::DialFunc dial) {
  auto ladder = Ladder();
  if (!ladder || !dial) return;
  http::TransportConfig tc;
  // Copied here rather than moved, because the ladder also keeps the function at the end.
  tc.dial = dial;
  tc.max_idle_conns_per_host = 4;
  tc.idle_conn_timeout = base::seconds(30);
  tc.clock = settings_.clock;
  ladder->overlay_http =
      http::Client(http::Transport::New(std::move(tc)), http_.timeout(), settings_.clock);
  ladder->overlay_dial = std::move(dial);
}

std::string HostedClient::KeeperLane() const {
  auto ladder = Ladder();
  return ladder ? ladder->Lane() : std::string();
}

// Makes one attempt on one rung. It reports through sent whether the request head began to be
// written, which DoRaw needs to decide if a failed request may be repeated.
base::Result<http::Response> HostedClient::Send(
    const base::Context& ctx, const std::shared_ptr<KeeperLadder>& ladder, const Rung& rung,
    std::string_view method, const std::string& path, const std::optional<std::string>& body,
    bool json, std::atomic<bool>& sent, std::function<void()> on_sent) {
  auto url = http::ParseURL(rung.base + path);
  if (!url) return base::Fail(url.error());
  // Checked before the credential is put into the request, so a URL that fails the check never
  // gets an Authorization header built for it.
  if (auto st = CheckSecretRoad(*url); !st) return base::Fail(st.error());
  http::Request req = http::NewRequest(std::string(method), *url, body.value_or(""));
  // Keeps "no body" apart from "empty body": only a missing optional removes it.
  if (!body) req.body = nullptr;
  if (!credential_.empty()) req.header.Set("Authorization", "Bearer " + credential_);
  req.header.Set("User-Agent", "coravel");
  if (body && json) req.header.Set("Content-Type", "application/json");
  base::Context tctx = http::WithClientTrace(ctx, http::ClientTrace{
                                                      .got_conn = nullptr,
                                                      .writing_head =
                                                          [&sent, on_sent] {
                                                            // Set as writing begins, not when it ends, since
                                                            // from then on the service may have received
                                                            // something. The flag is captured by reference and
                                                            // must outlive the request.
                                                            sent.store(true);
                                                            if (on_sent) on_sent();
                                                          },
                                                  });
  // The overlay client is used only on the overlay lane and only once WithOverlayDial has supplied
  // it; every other case goes through http_.
  http::Client client =
      rung.lane == kLaneOverlay && ladder && ladder->overlay_http ? *ladder->overlay_http : http_;
  return client.Do(tctx, req);
}

// Sends a request on the rung the ladder picks and, if that fails in a way that permits it, once
// more on the public one. Any HTTP status counts as an answer, so callers must check Answer's
// status themselves; an error means that no complete response was obtained.
base::Result<HostedClient::Answer> HostedClient::DoRaw(const base::Context& ctx,
                                                       std::string_view method,
                                                       const std::string& path,
                                                       const std::optional<std::string>& body,
                                                       bool json) {
  // Counts calls rather than attempts: a fallback to the public rung does not add a second one.
  requests_.fetch_add(1);
  auto ladder = Ladder();
  Rung rung = PickRung(ladder);
  // These methods change nothing on the service, so repeating them is harmless even if the first
  // try arrived. All others, PUT among them, may be repeated only if nothing was sent.
  const bool repeatable = method == "GET" || method == "HEAD" || method == "OPTIONS";

  auto attempt =
      std::make_unique<RungAttempt>(ctx, rung.lane, settings_.overlay_rung_budget, clock());
  std::atomic<bool> sent{false};
  RungAttempt* leash = attempt.get();
  // For a write, the attempt is disarmed as soon as the head goes out, since cutting it off after
  // that would leave its outcome unknown. A read stays armed until Send returns a response.
  auto res = Send(
      attempt->ctx(), ladder, rung, method, path, body, json, sent,
      repeatable ? std::function<void()>() : [leash] { leash->Disarm(); });
  if (res) attempt->Disarm();
  // Falls back only from a rung that is not public and while the caller's context is still live. A
  // PUT whose connection failed has sent == false and is repeated; a PUT that broke off after its
  // head was written is not, as it could be applied twice. A GET is repeated in both cases.
  if (!res && rung.lane != kLanePublic && !ctx.Done() && (repeatable || !sent.load())) {
    attempt->Release();
    rung = Rung{std::string(kLanePublic), base_url_};
    attempt = std::make_unique<RungAttempt>(ctx, rung.lane, settings_.overlay_rung_budget, clock());
    sent.store(false);
    res = Send(ctx, ladder, rung, method, path, body, json, sent, nullptr);
  }
  if (!res) {
    // The write may or may not have taken effect, so the error matches ErrOutcomeUnknown as well
    // as the transport error. Callers should read the current state before trying again.
    if (!repeatable && sent.load()) {
      return base::Fail(
          base::WrapAll({ErrOutcomeUnknown, res.error()},
                        fmt::format("hosted: {} {} on the {} rung: {} ({})", method, path,
                                    rung.lane, ErrOutcomeUnknown.text(), res.error().text())));
    }
    return base::Fail(base::Wrapf(res.error(), "hosted: {} {}: {}", method, path, res.error()));
  }
  // The ladder is told which rung answered, after any fallback, so this may be the public one
  // rather than the one it picked.
  if (ladder) ladder->Note(rung);
  auto read = http::ReadAll(*res->body, kMaxResponseBytes);
  (void)res->body->Close();
  // Comes after the body is read and closed, because a response from the first attempt still
  // depends on that attempt's context.
  attempt->Release();
  if (!read) {
    // An oversized response becomes store::ErrTooLarge, so callers of the store need not know the
    // HTTP layer's own error.
    if (base::Is(read.error(), http::ErrBodyTooLarge)) {
      return base::Fail(base::Wrapf(store::ErrTooLarge, "hosted: {} {}: response over {} bytes",
                                    method, path, kMaxResponseBytes));
    }
    return base::Fail(base::Wrapf(read.error(), "hosted: {} {}: read the response: {}", method,
                                  path, read.error()));
  }
  return Answer{res->status_code, std::move(*read)};
}

base::Result<std::string> HostedClient::AuthenticatedLogin(const base::Context&) {
  return base::Failf("hosted: the hosted store has no login (only the GitHub store asks for one)");
}

// Reports success without sending a request, so it says nothing about whether the network exists;
// RepoExists asks the service.
base::Status HostedClient::CreateRepo(const base::Context&) { return base::Ok(); }

// Serves from cache_ when it can, and otherwise fetches, decodes and remembers the file. The
// trimmed path is the cache key, so "/devices/a/" finds what AddressBook stored as "devices/a".
base::Result<File> HostedClient::GetFile(const base::Context& ctx, std::string_view path) {
  const std::string store_path = TrimSlashes(path);
  auto escaped = EscapeStorePath("GET", store_path);
  if (!escaped) return base::Fail(escaped.error());
  // The path is validated first, so a malformed one fails the same way whether or not anything is
  // cached.
  if (auto hit = cache_.Lookup(store_path)) return std::move(*hit);
  auto route = NetworkRoute("GET", "files/" + *escaped);
  if (!route) return base::Fail(route.error());
  auto a = DoRaw(ctx, "GET", *route, std::nullopt);
  if (!a) return base::Fail(a.error());
  if (a->status != http::kStatusOK)
    return base::Fail(StatusError("GET", *route, a->status, a->body));
  auto parse_fail = [&](const base::Error& e) -> base::Result<File> {
    return base::Fail(base::Wrapf(e, "hosted: GET {}: parse the file response: {}", store_path, e));
  };
  auto j = ParseObject(a->body);
  if (!j) return parse_fail(j.error());
  auto content = StringField(*j, "content");
  if (!content) return parse_fail(content.error());
  auto sha = StringField(*j, "sha");
  if (!sha) return parse_fail(sha.error());
  auto bytes = base::Base64Decode(*content);
  if (!bytes) {
    return base::Fail(base::Wrapf(bytes.error(), "hosted: GET {}: decode the content: {}",
                                  store_path, bytes.error()));
  }
  // Must precede the return, which moves the bytes and the sha out.
  cache_.Remember(store_path, *bytes, *sha);
  return File{std::move(*bytes), std::move(*sha)};
}

// Writes a file and returns its new version. The cached copy is dropped before the request and
// replaced only after a complete answer, so any failure in between makes the next GetFile miss the
// old entry.
base::Result<std::string> HostedClient::PutFile(const base::Context& ctx, std::string_view path,
                                                std::string_view data, std::string_view version,
                                                std::string_view /*message: not kept*/) {
  const std::string store_path = TrimSlashes(path);
  auto escaped = EscapeStorePath("PUT", store_path);
  if (!escaped) return base::Fail(escaped.error());
  auto route = NetworkRoute("PUT", "files/" + *escaped);
  if (!route) return base::Fail(route.error());
  // Whatever the service holds now is unknown until the write answers.
  cache_.Forget(store_path);
  nlohmann::ordered_json j;
  j["content"] = base::Base64Encode(data);
  // The expected version is sent only when the caller has one; with an empty version the request
  // has no "sha" member at all, rather than an empty one.
  if (!version.empty()) j["sha"] = std::string(version);
  auto payload = Encode("PUT", *route, j);
  if (!payload) return base::Fail(payload.error());
  auto a = DoRaw(ctx, "PUT", *route, *payload);
  if (!a) return base::Fail(a.error());
  if (a->status != http::kStatusOK)
    return base::Fail(StatusError("PUT", *route, a->status, a->body));
  auto parse_fail = [&](const base::Error& e) -> base::Result<std::string> {
    return base::Fail(
        base::Wrapf(e, "hosted: PUT {}: parse the write response: {}", store_path, e));
  };
  auto answer = ParseObject(a->body);
  if (!answer) return parse_fail(answer.error());
  auto sha = StringField(*answer, "sha");
  if (!sha) return parse_fail(sha.error());
  // Without the new version the next compare-and-swap could not be made.
  if (sha->empty()) return parse_fail(base::Error("the answer has no \"sha\""));
  cache_.Remember(store_path, data, *sha);
  return sha;
}

// Lists one directory. The root cannot be listed this way: "/" trims to an empty path, which
// EscapeStorePath refuses.
base::Result<std::vector<Entry>> HostedClient::ListDir(const base::Context& ctx,
                                                       std::string_view path) {
  const std::string dir = TrimSlashes(path);
  auto escaped = EscapeStorePath("GET", dir);
  if (!escaped) return base::Fail(escaped.error());
  auto route = NetworkRoute("GET", "dir/" + *escaped);
  if (!route) return base::Fail(route.error());
  auto a = DoRaw(ctx, "GET", *route, std::nullopt);
  if (!a) return base::Fail(a.error());
  if (a->status != http::kStatusOK)
    return base::Fail(StatusError("GET", *route, a->status, a->body));
  auto parse_fail = [&](const base::Error& e) -> base::Result<std::vector<Entry>> {
    return base::Fail(base::Wrapf(e, "hosted: GET {}: parse the listing: {}", dir, e));
  };
  // The listing is a bare JSON array, so ParseObject would reject it; the array check follows
  // separately.
  auto j = ParseJSON(a->body);
  if (!j) return parse_fail(j.error());
  if (!j->is_array()) return parse_fail(base::Error("the answer is not a JSON list"));
  std::vector<Entry> out;
  for (const nlohmann::json& row : *j) {
    if (!row.is_object()) return parse_fail(base::Error("a row of the listing is not an object"));
    auto name = StringField(row, "name");
    if (!name) return parse_fail(name.error());
    auto sha = StringField(row, "sha");
    if (!sha) return parse_fail(sha.error());
    // The path is built from the trimmed directory, giving the same form of key that GetFile looks
    // up.
    out.push_back(Entry{*name, dir + "/" + *name, std::move(*sha)});
  }
  // Runs only after all rows have parsed, so cache_ never gets a listing cut short by a bad row.
  cache_.Vouch(dir, out);
  return out;
}

// Takes the presence of network.json as the sign that the network exists. It asks the service
// directly, bypassing cache_, and does not parse the body. Any 404 means false, whatever its
// reason; other statuses are errors, so a denied or overloaded service is not mistaken for a
// missing network.
base::Result<bool> HostedClient::RepoExists(const base::Context& ctx) {
  auto route = NetworkRoute("GET", "files/network.json");
  if (!route) return base::Fail(route.error());
  auto a = DoRaw(ctx, "GET", *route, std::nullopt);
  if (!a) return base::Fail(a.error());
  if (a->status == http::kStatusOK) return true;
  if (a->status == http::kStatusNotFound) return false;
  return base::Fail(StatusError("GET", *route, a->status, a->body));
}

}  // namespace hosted
