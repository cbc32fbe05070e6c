// The fake GitHub contents API: routing, the repositories, and GitHub's
// answers.
#include "testing/fake_github.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "http/body.h"
#include "http/url.h"
#include "netio/kernel.h"

namespace githubtest {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kDocs = "https://docs.github.com/rest";
// File content arrives as base64, which grows it by a third, so 64 MiB of body leaves room for a
// file of just under 48 MiB.
constexpr int64_t kMaxRequestBody = 64 * 1024 * 1024;

std::string Key(std::string_view owner, std::string_view repo) {
  return fmt::format("{}/{}", owner, repo);
}

Answer JSONAnswer(int status, const json& j) { return Answer{status, j.dump(), {}}; }

// GitHub's error shape: the status appears in the body as well, as a string, so a 404 carries
// "404".
Answer Message(int status, std::string_view message) {
  json j;
  j["message"] = std::string(message);
  j["documentation_url"] = std::string(kDocs);
  j["status"] = std::to_string(status);
  return JSONAnswer(status, j);
}

Answer NotFound() { return Message(404, "Not Found"); }

// Base64 as GitHub writes file content: lines of 60 characters, each
// followed by "\n".
std::string WrappedBase64(std::string_view data) {
  std::string flat = base::Base64Encode(data);
  std::string out;
  // append takes what is left when fewer than 60 characters remain. 100 bytes encode to 136
  // characters and give lines of 60, 60 and 16; empty data gives an empty string.
  for (size_t i = 0; i < flat.size(); i += 60) {
    out.append(flat, i, 60);
    out.push_back('\n');
  }
  return out;
}

std::string Sha1Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Strips slashes at both ends and leaves inner ones: "/a/b/" becomes "a/b", and "/" becomes "".
// Paths given by a test thus take the form that Handle builds from URL segments, and both reach
// the same file.
std::string Trim(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The escaped path of a target split at "/", each segment decoded; none
// when a segment does not decode.
std::optional<std::vector<std::string>> Segments(std::string_view target) {
  size_t q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < target.size()) {
    // Splitting comes before decoding, so an encoded slash stays inside its segment and can't
    // shift which segments are the owner and the repository. Empty segments are skipped: "//user/"
    // gives just "user".
    size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    if (slash > start) {
      auto seg = http::PathUnescape(target.substr(start, slash - start));
      if (!seg) return std::nullopt;
      out.push_back(std::move(*seg));
    }
    start = slash + 1;
  }
  return out;
}

json RepoJSON(uint64_t id, const std::string& owner, const std::string& name, bool is_private) {
  json j;
  j["id"] = id;
  j["name"] = name;
  j["full_name"] = owner + "/" + name;
  j["private"] = is_private;
  j["owner"] = {{"login", owner}, {"type", "User"}};
  j["default_branch"] = "main";
  return j;
}

}  // namespace

FakeGitHub::FakeGitHub() : FakeGitHub(Options{}) {}

// Listening happens here, before the serving thread starts, and the address is read back from the
// listener because the configured one may leave the port open. The handler and the connection hook
// capture this, so the object must outlive the server; the destructor sees to that.
FakeGitHub::FakeGitHub(Options options) : options_(std::move(options)) {
  auto l = netio::Listen("tcp", options_.listen);
  if (!l) {
    fmt::print(stderr, "fake github: listen: {}\n", l.error());
    std::abort();
  }
  listener_ = *l;
  addr_ = listener_->LocalAddr().String();
  http::ServerConfig cfg;
  cfg.handler = [this](http::ResponseWriter& w, http::Request& req) { Serve(w, req); };
  // Runs on the server's side for a new connection, counts it and hands the context on unchanged.
  // The count shows whether a client reuses connections; it is atomic and needs no mu_.
  cfg.conn_context = [this](const base::Context& ctx, const std::shared_ptr<netio::Conn>&) {
    connections_.fetch_add(1);
    return ctx;
  };
  cfg.thread_name = "fake-github";
  server_ = std::make_unique<http::Server>(std::move(cfg));
  serving_ = std::thread([this] { (void)server_->Serve(listener_); });
}

FakeGitHub::~FakeGitHub() {
  Close();
  // Close cuts the connections; their threads are joined with the server,
  // which must happen before the repositories and records they read go.
  server_.reset();
}

// Can be called by a test and again by the destructor: the joinable check keeps the thread from
// being joined twice. Repositories and records aren't touched, so they can still be read after it.
void FakeGitHub::Close() {
  if (server_) (void)server_->Close();
  if (serving_.joinable()) serving_.join();
}

// Git's own blob hash: SHA-1 over a header, a zero byte and the data. For "abc" the hashed bytes
// are "blob 3", a zero byte and "abc". Clients can therefore compute the same value locally.
std::string FakeGitHub::BlobSHA(std::string_view data) {
  std::string blob = fmt::format("blob {}", data.size());
  blob.push_back('\0');
  blob.append(data);
  return Sha1Hex(blob);
}

// The pointer leads into repos_, so the caller must hold mu_ both for the call and for as long as
// the pointer is used.
FakeGitHub::Repo* FakeGitHub::FindLocked(std::string_view owner, std::string_view repo) {
  auto it = repos_.find(Key(owner, repo));
  return it == repos_.end() ? nullptr : &it->second;
}

const FakeGitHub::Repo* FakeGitHub::FindLocked(std::string_view owner,
                                               std::string_view repo) const {
  auto it = repos_.find(Key(owner, repo));
  return it == repos_.end() ? nullptr : &it->second;
}

// On a repository that exists, this changes its visibility alone and keeps its files.
void FakeGitHub::CreateRepo(std::string_view owner, std::string_view repo, bool is_private) {
  std::lock_guard lk(mu_);
  repos_[Key(owner, repo)].is_private = is_private;
}

bool FakeGitHub::RepoExists(std::string_view owner, std::string_view repo) const {
  std::lock_guard lk(mu_);
  return FindLocked(owner, repo) != nullptr;
}

std::optional<bool> FakeGitHub::RepoPrivate(std::string_view owner, std::string_view repo) const {
  std::lock_guard lk(mu_);
  const Repo* r = FindLocked(owner, repo);
  if (!r) return std::nullopt;
  return r->is_private;
}

// Writes directly, without the checks of the HTTP PUT: the repository is created if needed, no
// earlier sha is asked for and no Commit is recorded. The returned sha is the one a client must
// send to replace this file.
std::string FakeGitHub::PutFile(std::string_view owner, std::string_view repo,
                                std::string_view path, std::string_view data) {
  std::lock_guard lk(mu_);
  repos_[Key(owner, repo)].files[Trim(path)] = std::string(data);
  return BlobSHA(data);
}

std::optional<std::string> FakeGitHub::File(std::string_view owner, std::string_view repo,
                                            std::string_view path) const {
  std::lock_guard lk(mu_);
  const Repo* r = FindLocked(owner, repo);
  if (!r) return std::nullopt;
  auto it = r->files.find(Trim(path));
  if (it == r->files.end()) return std::nullopt;
  return it->second;
}

bool FakeGitHub::RemoveFile(std::string_view owner, std::string_view repo, std::string_view path) {
  std::lock_guard lk(mu_);
  Repo* r = FindLocked(owner, repo);
  return r && r->files.erase(Trim(path)) > 0;
}

// A missing repository and an empty one both give an empty list; RepoExists tells them apart.
std::vector<std::string> FakeGitHub::Paths(std::string_view owner, std::string_view repo) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  if (const Repo* r = FindLocked(owner, repo)) {
    for (const auto& [p, data] : r->files) out.push_back(p);
  }
  return out;
}

std::vector<RecordedRequest> FakeGitHub::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeGitHub::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

std::vector<Commit> FakeGitHub::Commits() const {
  std::lock_guard lk(mu_);
  return commits_;
}

// Applies to requests that haven't yet copied the interceptor; a call already under way finishes
// with the old one. An empty function turns interception off.
void FakeGitHub::SetInterceptor(Interceptor fn) {
  std::lock_guard lk(mu_);
  interceptor_ = std::move(fn);
}

void FakeGitHub::Serve(http::ResponseWriter& w, http::Request& req) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.request_uri;
  rec.path = req.url.path;
  rec.header = req.header;
  auto body = http::ReadAll(*req.body, kMaxRequestBody);
  if (body) rec.body = std::move(*body);

  Interceptor intercept;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(rec);
    // The interceptor is copied and called after the lock is released, so it may itself call
    // PutFile or other locking methods, for instance to change a file between a client's read and
    // its write.
    intercept = interceptor_;
  }
  std::optional<Answer> answer;
  // Runs before authentication and even when the body could not be read, in which case rec.body is
  // empty. Returning no answer lets the request go on to normal handling.
  if (intercept) answer = intercept(rec);
  if (!answer) answer = body ? Handle(rec) : Message(400, "Problems reading the request body");

  for (const auto& f : answer->header.Fields()) w.Header().SetValues(f.name, f.values);
  if (!w.Header().Has("Content-Type"))
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(answer->body.size()));
  w.WriteHeader(answer->status);
  if (!answer->body.empty() && req.method != "HEAD") (void)w.Write(answer->body);
}

Answer FakeGitHub::Handle(const RecordedRequest& rec) {
  // Authentication comes before routing, so an unknown path without a valid token gets 401, not
  // 404. The scheme and token are compared exactly.
  const std::string auth = rec.header.Get("Authorization");
  if (auth.empty()) return Message(401, "Requires authentication");
  if (auth != "Bearer " + options_.token) return Message(401, "Bad credentials");

  // Works from the raw target because segments must be split while still escaped.
  auto segs = Segments(rec.target);
  if (!segs) return Message(400, "Bad request path");
  const auto& s = *segs;
  if (s.size() == 1 && s[0] == "user") {
    if (rec.method != "GET") return NotFound();
    json j;
    j["login"] = options_.login;
    j["id"] = 1;
    j["type"] = "User";
    return JSONAnswer(200, j);
  }
  if (s.size() == 2 && s[0] == "user" && s[1] == "repos") {
    if (rec.method != "POST") return NotFound();
    json body = json::parse(rec.body, nullptr, false);
    if (!body.is_object()) return Message(400, "Problems parsing JSON");
    // contains is asked first because operator[] on a mutable json object would insert a null for
    // a missing key. A "private" that is missing or not a boolean counts as false.
    if (!body.contains("name") || !body["name"].is_string() ||
        body["name"].get<std::string>().empty()) {
      return Message(422, "Repository creation failed.");
    }
    const std::string name = body["name"].get<std::string>();
    const bool is_private =
        body.contains("private") && body["private"].is_boolean() && body["private"].get<bool>();
    // The lookup and the creation share one lock, so of two simultaneous requests for the same
    // name one gets 201 and the other 422.
    std::lock_guard lk(mu_);
    if (FindLocked(options_.login, name)) {
      json j;
      j["message"] = "Repository creation failed.";
      j["errors"] = json::array({{{"resource", "Repository"},
                                  {"code", "custom"},
                                  {"field", "name"},
                                  {"message", "name already exists on this account"}}});
      j["documentation_url"] = std::string(kDocs);
      return JSONAnswer(422, j);
    }
    repos_[Key(options_.login, name)].is_private = is_private;
    return JSONAnswer(201, RepoJSON(next_id_++, options_.login, name, is_private));
  }
  if (s.size() >= 3 && s[0] == "repos") {
    const std::string& owner = s[1];
    const std::string& repo = s[2];
    if (s.size() == 3) {
      if (rec.method != "GET") return NotFound();
      std::lock_guard lk(mu_);
      const Repo* r = FindLocked(owner, repo);
      if (!r) return NotFound();
      return JSONAnswer(200, RepoJSON(next_id_++, owner, repo, r->is_private));
    }
    // Three segments were dealt with above, so s[3] exists here. Methods other than GET and PUT
    // fall through to the final 404.
    if (s[3] == "contents") {
      std::string path;
      // Joins the decoded segments after "contents" without outer slashes. With none left, path is
      // empty and means the repository's root.
      for (size_t i = 4; i < s.size(); ++i) {
        if (!path.empty()) path += '/';
        path += s[i];
      }
      if (rec.method == "GET") return Contents(rec, owner, repo, path);
      if (rec.method == "PUT") return Put(rec, owner, repo, path);
    }
  }
  return NotFound();
}

Answer FakeGitHub::Contents(const RecordedRequest&, const std::string& owner,
                            const std::string& repo, const std::string& path) {
  std::lock_guard lk(mu_);
  const Repo* r = FindLocked(owner, repo);
  if (!r) return NotFound();
  // Checked before the path, so a repository without files gives this message for any path, its
  // root included.
  if (r->files.empty()) return Message(404, "This repository is empty.");
  if (auto it = r->files.find(path); it != r->files.end() && !path.empty()) {
    json j;
    // A file above the limit keeps its size and sha but has encoding "none" and empty content, so
    // a client must look at encoding before it decodes. A file exactly at the limit is still sent
    // inline.
    const bool inline_content = it->second.size() <= options_.max_content_bytes;
    j["type"] = "file";
    j["encoding"] = inline_content ? "base64" : "none";
    j["size"] = it->second.size();
    j["name"] = BaseName(path);
    j["path"] = path;
    j["content"] = inline_content ? WrappedBase64(it->second) : "";
    j["sha"] = BlobSHA(it->second);
    j["url"] = fmt::format("https://api.github.invalid/repos/{}/{}/contents/{}", owner, repo, path);
    return JSONAnswer(200, j);
  }
  // A directory: the files and subdirectories directly inside it.
  const std::string prefix = path.empty() ? "" : path + "/";
  // Rows are keyed by name, which sorts the listing and merges files that share a subdirectory.
  // For path "a" with a/b.txt, a/c/d.txt and a/c/e.txt, the rests are "b.txt", "c/d.txt" and
  // "c/e.txt", giving a file b.txt and one dir c. The slash ending the prefix keeps "ab/x" out.
  std::map<std::string, json> rows;
  for (const auto& [p, data] : r->files) {
    if (!p.starts_with(prefix)) continue;
    std::string rest = p.substr(prefix.size());
    size_t slash = rest.find('/');
    json row;
    if (slash == std::string::npos) {
      row["type"] = "file";
      row["name"] = rest;
      row["path"] = p;
      row["sha"] = BlobSHA(data);
      row["size"] = data.size();
    } else {
      std::string name = rest.substr(0, slash);
      if (rows.contains(name)) continue;
      row["type"] = "dir";
      row["name"] = name;
      row["path"] = prefix + name;
      // Made from the directory's path alone, so it stays the same when files inside change; a
      // client can't use it to detect changes.
      row["sha"] = Sha1Hex("tree " + prefix + name);
      row["size"] = 0;
    }
    // The name is copied out as its own string while row is still whole; the json is moved from
    // only inside emplace.
    rows.emplace(row["name"].get<std::string>(), std::move(row));
  }
  // Directories exist only through the files beneath them, so no rows means that nothing lives at
  // this path.
  if (rows.empty()) return NotFound();
  json list = json::array();
  for (auto& [name, row] : rows) list.push_back(std::move(row));
  return JSONAnswer(200, list);
}

Answer FakeGitHub::Put(const RecordedRequest& rec, const std::string& owner,
                       const std::string& repo, const std::string& path) {
  json body = json::parse(rec.body, nullptr, false);
  if (!body.is_object()) return Message(400, "Problems parsing JSON");
  if (!body.contains("message") || !body["message"].is_string()) {
    return Message(422, "Invalid request.\n\n\"message\" wasn't supplied.");
  }
  if (!body.contains("content") || !body["content"].is_string()) {
    return Message(422, "Invalid request.\n\n\"content\" wasn't supplied.");
  }
  std::string content = body["content"].get<std::string>();
  // Base64 may come in wrapped lines, as Contents sends it; the newlines are dropped before
  // decoding.
  std::erase(content, '\n');
  auto data = base::Base64Decode(content);
  if (!data) return Message(422, "content is not valid Base64");
  std::string sha;
  if (body.contains("sha")) {
    if (!body["sha"].is_string())
      return Message(422, "Invalid request.\n\nFor 'properties/sha', is not a string.");
    sha = body["sha"].get<std::string>();
  }
  if (path.empty()) return Message(422, "Invalid request.\n\n\"path\" wasn't supplied.");

  // Held from here to the end, so comparing the sha and writing are one step: of two writers that
  // send the same old sha with different new content, the second finds a changed blob and gets
  // 409.
  std::lock_guard lk(mu_);
  Repo* r = FindLocked(owner, repo);
  if (!r) return NotFound();
  // A path that is a directory, or that lies under a file, cannot be written.
  const std::string under = path + "/";
  // With a/b stored, writing "a" fails because it is a directory, and writing "a/b/c" fails
  // because it lies under a file. Writing "a/b" itself passes, since both tests need a slash after
  // the shorter path.
  for (const auto& [p, bytes] : r->files) {
    if (p.starts_with(under) || path.starts_with(p + "/")) {
      return Message(422, fmt::format("Invalid request.\n\n\"{}\" is not a file path.", path));
    }
  }
  auto it = r->files.find(path);
  // Replacing a file takes its current sha: none gives 422, a wrong one 409. Creating takes no
  // sha, so sending one for a missing file is also 409. An empty string counts as not sent.
  if (it != r->files.end()) {
    if (sha.empty()) return Message(422, "Invalid request.\n\n\"sha\" wasn't supplied.");
    if (sha != BlobSHA(it->second))
      return Message(409, fmt::format("{} does not match {}", path, sha));
  } else if (!sha.empty()) {
    return Message(409, fmt::format("{} does not match {}", path, sha));
  }
  const bool created = it == r->files.end();
  r->files[path] = *data;
  const std::string blob = BlobSHA(*data);
  const std::string message = body["message"].get<std::string>();
  commits_.push_back(Commit{owner, repo, path, message, blob});

  json j;
  j["content"] = {{"name", BaseName(path)},
                  {"path", path},
                  {"sha", blob},
                  {"size", data->size()},
                  {"type", "file"}};
  // The number of commits goes into the hash, and this commit was already added, so the first
  // write hashes "commit 1" with its path and blob. Writing identical content again thus still
  // yields a new commit sha.
  j["commit"] = {{"sha", Sha1Hex(fmt::format("commit {} {} {}", commits_.size(), path, blob))},
                 {"message", message}};
  return JSONAnswer(created ? 201 : 200, j);
}

}  // namespace githubtest
