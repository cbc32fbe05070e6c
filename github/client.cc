// The GitHub contents client: the request core, status mapping and the six
// store operations.
#include "github/client.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/ip.h"
#include "base/text.h"
#include "egress/http_client.h"
#include "egress/secret_road.h"
#include "http/body.h"
#include "http/message.h"

namespace github {

using egress::DefaultHTTPClient;
using store::Entry;
using store::ErrConflict;
using store::ErrNotFound;
using store::File;

namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

// Every operation here builds an escaped API path, sends one request through Do, and turns the
// status and JSON body into a value or an error. Reads run from GetContents through ContentsPath
// and RepoPath to Do; PutFile takes the same route with a payload made by Encode. Do hands back
// whatever status it receives, so its callers must check the status before they parse the body.
// StatusError and MappedError then turn an unwanted status into an error. The one order callers
// must keep is for replacing a file: the write needs the sha an earlier read, listing or write
// returned.
constexpr std::string_view kAccept = "application/vnd.github+json";
constexpr std::string_view kAPIVersion = "2022-11-28";
constexpr std::string_view kUserAgent = "coravel";
constexpr std::string_view kEncodingBase64 = "base64";
constexpr std::string_view kEncodingNone = "none";

// Strips every slash at both ends but keeps inner ones: "//a/b/" gives "a/b", while "a//b" keeps
// its double slash for ContentsPath to refuse. A path of slashes alone becomes "".
std::string TrimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// Percent-encodes everything but the unreserved characters, so that no byte
// of a name can end the path, start a query or a fragment, or escape.
std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned because a signed char of 0x80 or above would be negative, and
  // the shift below would then index before the start of kHex.
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      // A "?" is 0x3F, so the high half 3 and the low half 15 give "%3F". A "/" is escaped too, so
      // a path must be split into segments before it comes here.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Dots are unreserved, so EscapeSegment lets "." and ".." through unchanged; callers have to
// refuse them with this check. A name such as "..." is an ordinary one.
bool DotSegment(std::string_view s) { return s == "." || s == ".."; }

// The first character that is not white space, or '\0'.
char FirstNonBlank(std::string_view body) {
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return c;
  }
  // An empty or blank body matches neither "[" nor "{", so GetFile and ListDir go on to the
  // parser, which reports the error.
  return '\0';
}

// The JSON "message" of an answer, "" when it has none.
std::string MessageOf(std::string_view body) {
  // With exceptions off, a body that is not JSON gives a discarded value. That is not an object
  // either, so an HTML error page and a JSON list both end in the return below.
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return "";
  auto it = j.find("message");
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A JSON answer, or the decoder's error text.
base::Result<json> ParseJSON(std::string_view body) {
  try {
    // The throwing form of parse is used here, unlike in MessageOf, because the exception carries
    // the text that explains what is wrong with the body.
    return json::parse(body);
  } catch (const json::exception& e) {
    return base::Failf("{}", e.what());
  }
}

// The string under key, "" when absent; fails when it is there but not a
// string (or null).
base::Result<std::string> StringField(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  // Absent and null both read as "", and each caller decides whether that will do. Callers check
  // is_object first, because find on a list also gives end() and the list would pass for an object
  // without the field.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Failf("\"{}\" is not a string", key);
  return it->get<std::string>();
}

}  // namespace

base::Error MappedError(std::string_view method, std::string_view path, int status,
                        std::string_view body, const base::Error& sentinel) {
  APIError e{std::string(method), std::string(path), status, MessageOf(body), sentinel};
  // The text must be built before e is moved into the payload, since it reads e.message. A 404
  // whose body is not JSON ends in "404 Not Found"; a 409 with the message "x does not match y"
  // ends in "409 x does not match y".
  std::string text =
      fmt::format("github: {} {}: {} {}", method, path, status,
                  e.message.empty() ? http::StatusText(status) : std::string_view(e.message));
  // The sentinel is stored in e.err either way, but it joins the error chain only when there is
  // one.
  if (sentinel) return base::WithPayload(std::move(text), std::move(e), sentinel);
  return base::WithPayload(std::move(text), std::move(e));
}

base::Error StatusError(std::string_view method, std::string_view path, int status,
                        std::string_view body) {
  // The sentinel stays empty for statuses other than these two. A 422 is left out on purpose of
  // meaning: it signals a conflict only when a file is being created, which PutFile knows and this
  // function does not.
  base::Error sentinel;
  if (status == http::kStatusNotFound) sentinel = ErrNotFound;
  if (status == 409) sentinel = ErrConflict;
  return MappedError(method, path, status, body, sentinel);
}

base::Result<std::string> DecodeContent(std::string_view content) {
  // Blanks are dropped throughout the text, not just at its end, because the line breaks fall
  // inside it: "aG\nk=" is packed to "aGk=" and decodes to "hi".
  std::string packed;
  packed.reserve(content.size());
  for (char c : content) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') packed.push_back(c);
  }
  auto bytes = base::Base64Decode(packed);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "decode the content"));
  return bytes;
}

Client::Client(std::string base_url, std::string token, std::string owner, std::string repo,
               std::optional<http::Client> http)
    : base_url_([&] {
        std::string u = base_url.empty() ? std::string(kDefaultGitHubURL) : std::move(base_url);
        while (!u.empty() && u.back() == '/') u.pop_back();
        return u;
      }()),
      token_(std::move(token)),
      owner_(std::move(owner)),
      repo_(std::move(repo)),
      http_(http ? std::move(*http) : DefaultHTTPClient()) {}

std::shared_ptr<Client> NewClient(std::string base_url, std::string token, std::string owner,
                                  std::string repo, std::optional<http::Client> http) {
  return std::make_shared<Client>(std::move(base_url), std::move(token), std::move(owner),
                                  std::move(repo), std::move(http));
}

base::Result<std::string> Client::RepoPath(std::string_view method) const {
  // The owner is checked first, so it is the one named when both are unusable. An empty name would
  // leave "/repos//x", and a dot name could be resolved away, so that the path pointed at
  // something else. The method serves only the error text.
  for (const std::string* name : {&owner_, &repo_}) {
    if (name->empty() || DotSegment(*name)) {
      return base::Failf("github: {} /repos/{}/{}: {} is not a usable repository owner or name",
                         method, EscapeSegment(owner_), EscapeSegment(repo_), base::Quote(*name));
    }
  }
  return fmt::format("/repos/{}/{}", EscapeSegment(owner_), EscapeSegment(repo_));
}

base::Result<std::string> Client::ContentsPath(std::string_view method,
                                               std::string_view store_path) const {
  auto repo = RepoPath(method);
  if (!repo) return repo;
  // Trimming first makes "/network.json/" and "network.json" the same file, and leaves empty
  // segments possible only in the middle of the path.
  const std::string trimmed = TrimSlashes(store_path);
  std::string out = *repo + "/contents/";
  size_t start = 0;
  bool first = true;
  // For "a/b", of size 3, start goes 0, 2, 4, and 4 > 3 ends the loop. An empty path skips the
  // loop and leaves "/repos/o/r/contents/", the root of the repository.
  while (!trimmed.empty() && start <= trimmed.size()) {
    size_t slash = trimmed.find('/', start);
    if (slash == std::string::npos) slash = trimmed.size();
    std::string_view seg = std::string_view(trimmed).substr(start, slash - start);
    // In "devices//a.json" the second search starts at 8 and finds a slash at 8, so the segment
    // has length 0 and is refused. The check looks at the raw segment, before escaping.
    if (seg.empty() || DotSegment(seg)) {
      return base::Failf("github: {} {}: the path has an empty, \".\" or \"..\" segment", method,
                         base::Quote(trimmed));
    }
    if (!first) out.push_back('/');
    out += EscapeSegment(seg);
    first = false;
    start = slash + 1;
  }
  return out;
}

base::Result<Client::Answer> Client::Do(const base::Context& ctx, std::string_view method,
                                        const std::string& api_path,
                                        const std::optional<std::string>& payload) const {
  // The cause is wrapped as well as printed, so base::Is still finds a deadline or another
  // transport error under the added text. The text names the API path, not the headers.
  auto fail = [&](const base::Error& cause) -> base::Result<Answer> {
    return base::Fail(base::Wrapf(cause, "github: {} {}: {}", method, api_path, cause));
  };
  // The base URL is parsed and checked on each call and not in the constructor, so an unusable one
  // shows up as the error of the first request.
  auto url = http::ParseURL(base_url_ + api_path);
  if (!url) return fail(url.error());
  // The token goes only where nobody on the way can read it.
  if (url->scheme == "http" && !egress::LoopbackHost(url->Hostname())) {
    return fail(base::Errorf("refusing to send the token to {} over plain http", url->host));
  }
  // A base URL without a scheme ends here. Past this point the scheme is https, or http to a
  // loopback host, and only then is the token put into a header.
  if (url->scheme != "https" && url->scheme != "http") {
    return fail(base::Error("the base URL is not an https URL"));
  }
  // No payload and an empty payload both give an empty body; the Content-Type below depends on
  // whether a payload was passed, not on its length.
  http::Request req = http::NewRequest(std::string(method), *url, payload.value_or(""));
  req.header.Set("Authorization", "Bearer " + token_);
  req.header.Set("Accept", kAccept);
  req.header.Set("X-GitHub-Api-Version", kAPIVersion);
  req.header.Set("User-Agent", kUserAgent);
  if (payload) req.header.Set("Content-Type", "application/json");

  // The call runs on a local copy, so this const method leaves the shared http_ member as it was.
  http::Client client = http_;
  auto res = client.Do(ctx, req);
  if (!res) return fail(res.error());
  // The body is read in full and then closed before the result is checked, so the failure returns
  // below do not leave it open.
  auto body = http::ReadAll(*res->body, kMaxResponseBytes);
  (void)res->body->Close();
  if (!body) {
    // The HTTP layer's error is replaced by the store's ErrTooLarge, which callers of a Store can
    // test for without knowing about http. A body of exactly 8388608 bytes is still accepted.
    if (base::Is(body.error(), http::ErrBodyTooLarge)) {
      return base::Fail(base::Wrapf(store::ErrTooLarge, "github: {} {}: response over {} bytes",
                                    method, api_path, kMaxResponseBytes));
    }
    return base::Fail(base::Wrapf(body.error(), "github: {} {}: read the response: {}", method,
                                  api_path, body.error()));
  }
  return Answer{res->status_code, std::move(*body)};
}

namespace {

// The payload's JSON text; a value that cannot be encoded (text that is not
// UTF-8) fails as "github: <method> <path>: encode the request: <why>".
base::Result<std::string> Encode(std::string_view method, std::string_view path,
                                 const ordered_json& j) {
  // dump throws on a string that is not valid UTF-8, such as a commit message holding a lone 0xFF
  // byte. File data cannot cause this, since PutFile sends it as base64. ordered_json keeps the
  // keys in the order they were added.
  try {
    return j.dump();
  } catch (const json::exception& e) {
    return base::Failf("github: {} {}: encode the request: {}", method, path, e.what());
  }
}

}  // namespace

base::Result<std::string> Client::AuthenticatedLogin(const base::Context& ctx) {
  const std::string path = "/user";
  auto a = Do(ctx, "GET", path, std::nullopt);
  if (!a) return base::Fail(a.error());
  if (a->status != http::kStatusOK) return base::Fail(StatusError("GET", path, a->status, a->body));
  auto j = ParseJSON(a->body);
  // Three outcomes are folded into one result: the parser's error, an answer that is not an
  // object, and the field itself. The object check matters, because a list would otherwise read as
  // an account without a login.
  base::Result<std::string> login =
      j ? (j->is_object() ? StringField(*j, "login")
                          : base::Failf("the answer is not a JSON object"))
        : base::Fail(j.error());
  if (!login) {
    return base::Fail(
        base::Wrapf(login.error(), "github: GET {}: parse the account: {}", path, login.error()));
  }
  // A login that is missing, null or "" arrives here as "". It is refused because RepoPath could
  // not build a path from an empty owner.
  if (login->empty()) {
    return base::Failf(
        "github: GET {}: the account has no login, so there is no owner to read the network under",
        path);
  }
  return login;
}

base::Status Client::CreateRepo(const base::Context& ctx) {
  const std::string path = "/user/repos";
  ordered_json j;
  // The name goes into the JSON body unescaped and does not pass through RepoPath. owner_ is not
  // sent at all, so RepoExists finds the new repository only when owner_ is the login the token
  // belongs to.
  j["name"] = repo_;
  j["private"] = true;
  auto payload = Encode("POST", path, j);
  if (!payload) return base::Fail(payload.error());
  auto a = Do(ctx, "POST", path, *payload);
  if (!a) return base::Fail(a.error());
  if (a->status != 201) return base::Fail(StatusError("POST", path, a->status, a->body));
  return base::Ok();
}

base::Result<std::string> Client::GetContents(const base::Context& ctx,
                                              std::string_view store_path) const {
  auto api = ContentsPath("GET", store_path);
  if (!api) return base::Fail(api.error());
  auto a = Do(ctx, "GET", *api, std::nullopt);
  if (!a) return base::Fail(a.error());
  // Status errors name the escaped API path, while the errors GetFile and ListDir add for a 200
  // answer name the trimmed store path.
  if (a->status != http::kStatusOK) return base::Fail(StatusError("GET", *api, a->status, a->body));
  return std::move(a->body);
}

base::Result<File> Client::GetFile(const base::Context& ctx, std::string_view path) {
  auto body = GetContents(ctx, path);
  if (!body) return base::Fail(body.error());
  const std::string store_path = TrimSlashes(path);
  // The contents API answers a directory with a list and a file with an object, so the first
  // character tells them apart. Checking before the parse gives a clear message in place of a
  // complaint about the JSON.
  if (FirstNonBlank(*body) == '[')
    return base::Failf("github: GET {}: is a directory, not a file", store_path);
  auto parse_fail = [&](const base::Error& e) -> base::Result<File> {
    return base::Fail(
        base::Wrapf(e, "github: GET {}: parse the contents response: {}", store_path, e));
  };
  auto j = ParseJSON(*body);
  if (!j) return parse_fail(j.error());
  if (!j->is_object()) return parse_fail(base::Error("the answer is not a JSON object"));
  auto type = StringField(*j, "type");
  auto sha = StringField(*j, "sha");
  auto encoding = StringField(*j, "encoding");
  auto content = StringField(*j, "content");
  // Each field is checked before any is dereferenced, and the first failure in this order is the
  // one reported.
  for (auto* f : {&type, &sha, &encoding, &content}) {
    if (!*f) return parse_fail(f->error());
  }
  // A missing type is let through, but another kind, such as "symlink", is refused by name.
  if (!type->empty() && *type != "file")
    return base::Failf("github: GET {}: is a {}, not a file", store_path, *type);
  // Over 1 MB GitHub leaves the content out ("content" "", "encoding"
  // "none"): that is not an empty file.
  if (*encoding == kEncodingNone) {
    return base::Fail(
        base::Wrapf(store::ErrTooLarge,
                    "github: GET {}: the content comes in encoding {}, not {}: GitHub sends "
                    "no content for a file over 1 MB",
                    store_path, base::Quote(*encoding), base::Quote(kEncodingBase64)));
  }
  // An answer that names no encoding has "" here and is refused too, so content in an unknown form
  // is not decoded by guesswork.
  if (*encoding != kEncodingBase64) {
    return base::Failf("github: GET {}: the content comes in encoding {}, not {}", store_path,
                       base::Quote(*encoding), base::Quote(kEncodingBase64));
  }
  auto bytes = DecodeContent(*content);
  if (!bytes)
    return base::Fail(base::Wrapf(bytes.error(), "github: GET {}: {}", store_path, bytes.error()));
  return File{std::move(*bytes), std::move(*sha)};
}

base::Result<std::vector<Entry>> Client::ListDir(const base::Context& ctx, std::string_view path) {
  auto body = GetContents(ctx, path);
  if (!body) return base::Fail(body.error());
  const std::string store_path = TrimSlashes(path);
  if (FirstNonBlank(*body) == '{')
    return base::Failf("github: GET {}: is a file, not a directory", store_path);
  auto parse_fail = [&](const base::Error& e) -> base::Result<std::vector<Entry>> {
    return base::Fail(base::Wrapf(e, "github: GET {}: parse the listing: {}", store_path, e));
  };
  auto j = ParseJSON(*body);
  if (!j) return parse_fail(j.error());
  if (!j->is_array()) return parse_fail(base::Error("the answer is not a JSON list"));
  std::vector<Entry> out;
  for (const json& row : *j) {
    // One malformed row fails the whole listing, so a caller does not mistake a partial list for a
    // complete one.
    if (!row.is_object())
      return parse_fail(base::Error("a row of the listing is not a JSON object"));
    auto type = StringField(row, "type");
    auto name = StringField(row, "name");
    auto rpath = StringField(row, "path");
    auto sha = StringField(row, "sha");
    // These checks come before the type filter, so a directory row with a field of the wrong kind
    // also fails the listing.
    for (auto* f : {&type, &name, &rpath, &sha}) {
      if (!*f) return parse_fail(f->error());
    }
    // A row without a type reads as "" and is skipped, whereas GetFile accepts a missing type.
    if (*type != "file") continue;
    out.push_back(Entry{std::move(*name), std::move(*rpath), std::move(*sha)});
  }
  return out;
}

base::Result<std::string> Client::PutFile(const base::Context& ctx, std::string_view path,
                                          std::string_view data, std::string_view version,
                                          std::string_view message) {
  auto api = ContentsPath("PUT", path);
  if (!api) return base::Fail(api.error());
  ordered_json j;
  j["message"] = std::string(message);
  j["content"] = base::Base64Encode(data);
  // Leaving "sha" out asks GitHub to create the file; sending it asks for a replace of exactly
  // that version.
  if (!version.empty()) j["sha"] = std::string(version);
  auto payload = Encode("PUT", *api, j);
  if (!payload) return base::Fail(payload.error());
  auto a = Do(ctx, "PUT", *api, *payload);
  if (!a) return base::Fail(a.error());
  // This has to come before the general status check, because StatusError gives a 422 no sentinel.
  // A 422 on a replace falls through and stays a plain APIError.
  if (a->status == 422 && version.empty()) {
    // A create of a file that exists: GitHub asks for the "sha" it would replace.
    return base::Fail(MappedError("PUT", *api, a->status, a->body, ErrConflict));
  }
  // GitHub answers 200 when it replaced a file and 201 when it created one.
  if (a->status != http::kStatusOK && a->status != 201) {
    return base::Fail(StatusError("PUT", *api, a->status, a->body));
  }
  const std::string store_path = TrimSlashes(path);
  auto parse_fail = [&](const base::Error& e) -> base::Result<std::string> {
    return base::Fail(
        base::Wrapf(e, "github: PUT {}: parse the write response: {}", store_path, e));
  };
  // The write has already taken place by now. A failure from here on means the new version is
  // unknown, not that the file is unchanged.
  auto answer = ParseJSON(a->body);
  if (!answer) return parse_fail(answer.error());
  if (!answer->is_object()) return parse_fail(base::Error("the answer is not a JSON object"));
  auto content = answer->find("content");
  if (content == answer->end() || !content->is_object()) {
    return parse_fail(base::Error("the answer has no \"content\" object"));
  }
  auto sha = StringField(*content, "sha");
  if (!sha) return parse_fail(sha.error());
  // Without the new version the next compare-and-swap could not be made:
  // a write that gives none is not reported as a success.
  if (sha->empty()) return parse_fail(base::Error("the answer's content has no \"sha\""));
  return sha;
}

base::Result<bool> Client::RepoExists(const base::Context& ctx) {
  auto api = RepoPath("GET");
  if (!api) return base::Fail(api.error());
  auto a = Do(ctx, "GET", *api, std::nullopt);
  if (!a) return base::Fail(a.error());
  if (a->status == http::kStatusOK) return true;
  // GitHub also answers 404 for a private repository the token may not see, so false can mean "not
  // visible" as well as "not there".
  if (a->status == http::kStatusNotFound) return false;
  return base::Fail(StatusError("GET", *api, a->status, a->body));
}

}  // namespace github
