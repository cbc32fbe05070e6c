// The GitHub store: a network's documents as files of a private GitHub
// repository, through the REST contents API.
//
// Client implements the Store contract (store/store.h) over
// "/repos/<owner>/<repo>/contents/<path>": a file's version is the blob
// "sha" GitHub gives it, PutFile is GitHub's compare-and-swap (a create
// without "sha", a replace with the "sha" held), and the answers that mean
// "no such file" and "lost the race" map to ErrNotFound and ErrConflict.
// Any other unexpected status is an APIError (base::As<APIError>).
//
// Every request carries exactly these headers: "Authorization" "Bearer " +
// token, "Accept" "application/vnd.github+json", "X-GitHub-Api-Version"
// "2022-11-28", "User-Agent" "coravel", and "Content-Type"
// "application/json" only when a JSON payload is sent. Answers are read up to
// kMaxResponseBytes; a longer one is refused rather than cut (ErrTooLarge).
//
// Safe forms:
//   - owner, repository and each segment of a store path are percent-encoded
//     on their own, so a "?", "#" or "%" in them stays part of the name; a
//     path with a ".", ".." or empty segment, and an owner or repository name
//     that is empty, "." or "..", is refused before anything is sent;
//   - the token goes only over https, or over http to a loopback host
//     ("localhost", 127.0.0.0/8, ::1); any other base URL is refused before
//     anything is sent;
//   - redirects are never followed (the HTTP client hands a 3xx back), so the
//     token never travels to the place a redirect names;
//   - the token never appears in an error text.
//
// Nothing is retried here: conflicts are retried by the callers, transport
// failures and time-outs come back wrapped. A Client is immutable after
// construction and safe for concurrent use; calls share only the HTTP
// client, whose transport is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "store/store.h"

namespace github {

// The public GitHub REST API, used when no base URL is given (the daemon
// lets CORAVEL_GITHUB_URL override it).
inline constexpr std::string_view kDefaultGitHubURL = "https://api.github.com";

// The largest answer body read: 8 MiB.
inline constexpr int64_t kMaxResponseBytes = 8 * 1024 * 1024;

// An answer with an unexpected status. Text: "github: <method> <path>:
// <status> <message>", where the message is the answer's JSON "message" or,
// when it has none, the status's standard reason phrase. The error wraps err
// (the sentinel the status maps to), so base::Is finds it.
struct APIError {
  std::string method;   // "GET", "PUT", "POST"
  std::string path;     // the API path requested, as sent ("/repos/o/r/contents/network.json")
  int status = 0;       // the HTTP status
  std::string message;  // the answer's "message", "" when not JSON or absent
  base::Error err;      // ErrNotFound, ErrConflict or no error
};

class Client : public store::Store {
 public:
  // base_url "" means kDefaultGitHubURL; a trailing "/" is removed. Without
  // an HTTP client, DefaultHTTPClient() is used.
  Client(std::string base_url, std::string token, std::string owner, std::string repo,
         std::optional<http::Client> http = std::nullopt);

  const std::string& base_url() const { return base_url_; }
  const std::string& owner() const { return owner_; }
  const std::string& repo() const { return repo_; }

  // GET "/user": the login the token belongs to (the daemon reads the
  // network under that owner).
  base::Result<std::string> AuthenticatedLogin(const base::Context& ctx) override;
  // POST "/user/repos" {"name": repo, "private": true}: always private,
  // always under the token's own account; 201 is success.
  base::Status CreateRepo(const base::Context& ctx) override;
  // GET the contents path. A directory fails with "github: GET <path>: is a
  // directory, not a file" (not ErrNotFound). The content must come in the
  // encoding "base64". The encoding "none", GitHub's answer for a file over
  // 1 MB, fails with ErrTooLarge: "github: GET <path>: the content comes in
  // encoding %q, not %q: GitHub sends no content for a file over 1 MB"; any
  // other encoding (or none named) fails with that text up to the colon.
  base::Result<store::File> GetFile(const base::Context& ctx, std::string_view path) override;
  // GET the contents path of a directory; only files are listed, in the
  // order the API gives them. A file fails with "github: GET <path>: is a
  // file, not a directory".
  base::Result<std::vector<store::Entry>> ListDir(const base::Context& ctx,
                                                  std::string_view path) override;
  // PUT the contents path with "message", "content" (base64) and "sha"
  // (left out when version is empty). 422 on a create (the file exists) and
  // 409 (a stale version) are ErrConflict.
  base::Result<std::string> PutFile(const base::Context& ctx, std::string_view path,
                                    std::string_view data, std::string_view version,
                                    std::string_view message) override;
  // GET the repository: 200 true, 404 false.
  base::Result<bool> RepoExists(const base::Context& ctx) override;

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };

  // One request: method and escaped API path, an optional JSON payload
  // text. Gives the status and the body, whatever the status.
  base::Result<Answer> Do(const base::Context& ctx, std::string_view method,
                          const std::string& api_path,
                          const std::optional<std::string>& payload) const;
  // "/repos/<owner>/<repo>", escaped.
  base::Result<std::string> RepoPath(std::string_view method) const;
  // The repository path + "/contents/" + the store path without its
  // leading and trailing "/", each segment escaped.
  base::Result<std::string> ContentsPath(std::string_view method,
                                         std::string_view store_path) const;
  // A GET of the contents API at the store path: the body of a 200 answer,
  // else the status error.
  base::Result<std::string> GetContents(const base::Context& ctx,
                                        std::string_view store_path) const;

  const std::string base_url_;
  const std::string token_;
  const std::string owner_;
  const std::string repo_;
  const http::Client http_;
};

// A shared Client (stores are published as shared pointers).
std::shared_ptr<Client> NewClient(std::string base_url, std::string token, std::string owner,
                                  std::string repo,
                                  std::optional<http::Client> http = std::nullopt);

// The error of an answer with status `status` carrying sentinel (may be no
// error), as APIError describes.
base::Error MappedError(std::string_view method, std::string_view path, int status,
                        std::string_view body, const base::Error& sentinel);
// MappedError with the sentinel of the status: 404 ErrNotFound, 409
// ErrConflict, any other none.
base::Error StatusError(std::string_view method, std::string_view path, int status,
                        std::string_view body);

// Standard base64 after removing every space, tab, carriage return and line
// feed (GitHub wraps its content at 60 columns). Fails with
// "decode the content: <why>".
base::Result<std::string> DecodeContent(std::string_view content);

}  // namespace github
