// A fake GitHub REST API for tests: the contents API of in-memory
// repositories, served by a real HTTP server (http::Server over
// netio::Listen) on a loopback port, so that every test of the GitHub lane
// talks HTTP/1.1 over real sockets to something that answers as GitHub does.
//
//   githubtest::FakeGitHub gh;                      // token "test-token", login "dovan-tester"
//   gh.CreateRepo(gh.login(), "wendle-network");
//   github::Client store(gh.URL(), gh.token(), gh.login(), "wendle-network");
//   ... store.PutFile(ctx, "network.json", bytes, "", "coravel: create network.json");
//   gh.File(gh.login(), "wendle-network", "network.json");   // the bytes as stored
//   gh.Requests();                                  // method, target, headers, body of each call
//
// Routes (anything else answers 404 {"message": "Not Found"}):
//   GET  /user                               {"login": <login>, ...}
//   POST /user/repos   {"name", "private"}   201 with the repository; 422 when the
//                                            name exists under the login
//   GET  /repos/<owner>/<repo>               200 with the repository, or 404
//   GET  /repos/<owner>/<repo>/contents[/<path>]
//        a file: {"type": "file", "encoding": "base64", "content": base64
//        wrapped at 60 columns with "\n" after every line, "sha": the blob
//        sha, "name", "path", "size", ...}; a file over
//        Options.max_content_bytes (1 MiB, as on GitHub) comes with
//        "encoding" "none" and "content" "" (GitHub hands such files out
//        only as raw media, which no client here asks for); a directory:
//        the list of its entries, files ("type" "file") and subdirectories
//        ("type" "dir"), sorted by name; nothing there: 404; an empty
//        repository: 404 "This repository is empty."
//   PUT  /repos/<owner>/<repo>/contents/<path>  {"message", "content", "sha"?}
//        creates (201) or replaces (200) the file, answering {"content":
//        {"sha", ...}, "commit": {"sha", "message"}}. A create of a file that
//        exists (no "sha") answers 422 "Invalid request.\n\n\"sha\" wasn't
//        supplied."; a "sha" that is not the file's (a stale one, or one for
//        a file that is gone) answers 409 "<path> does not match <sha>"; a
//        path that is a directory or lies under a file, a missing "message"
//        or "content", or content that is not base64 answers 422.
//
// Versions are git blob ids, as on GitHub: the SHA-1 of "blob <size>\0" and
// the bytes, 40 lower-case hex digits (BlobSHA). Paths in requests are split
// at "/" before each segment is percent-decoded, so "a%2Fb" is one name.
// Every request must carry "Authorization: Bearer <token>": without it the
// answer is 401 "Requires authentication", with another token 401 "Bad
// credentials".
//
// Every request is recorded (before the token is checked) with its method,
// its target as received (still escaped), its decoded path, its header and
// its body. An interceptor may answer any request in place of the fake, to
// play statuses, odd bodies or redirects. Accepted connections are counted.
//
// Thread-safe: the server runs a thread per connection, tests read and set
// state from their own thread. Close (or the destructor) stops the server
// and joins its threads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/header.h"
#include "http/server.h"
#include "netio/conn.h"
#include "testing/recorded_request.h"

namespace githubtest {

using RecordedRequest = httptest::RecordedRequest;
// An answer given in place of the fake's own.
using Answer = httptest::Answer;

// One file write that landed.
struct Commit {
  std::string owner;
  std::string repo;
  std::string path;
  std::string message;
  std::string blob_sha;  // the file's new version
};

class FakeGitHub {
 public:
  // The largest file whose content the contents API returns: 1 MiB.
  static constexpr size_t kMaxContentBytes = 1024 * 1024;

  struct Options {
    std::string token = "test-token";    // the bearer token accepted
    std::string login = "dovan-tester";  // the account it belongs to
    std::string listen = "127.0.0.1:0";  // where to listen (a loopback address)
    // Files larger than this are answered without their content.
    size_t max_content_bytes = kMaxContentBytes;
  };

  FakeGitHub();
  explicit FakeGitHub(Options options);
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  // "http://127.0.0.1:<port>": the base URL to hand a client (the
  // CORAVEL_GITHUB_URL of a daemon under test).
  std::string URL() const { return "http://" + addr_; }
  // "127.0.0.1:<port>"
  const std::string& Addr() const { return addr_; }
  const std::string& token() const { return options_.token; }
  const std::string& login() const { return options_.login; }

  // The git blob id of a file with these bytes.
  static std::string BlobSHA(std::string_view data);

  // Direct access to the repositories (neither recorded nor intercepted).
  void CreateRepo(std::string_view owner, std::string_view repo, bool is_private = true);
  bool RepoExists(std::string_view owner, std::string_view repo) const;
  // Whether the repository was made private, or none when it does not exist.
  std::optional<bool> RepoPrivate(std::string_view owner, std::string_view repo) const;
  // Stores a file (making the repository when missing); returns its sha.
  std::string PutFile(std::string_view owner, std::string_view repo, std::string_view path,
                      std::string_view data);
  std::optional<std::string> File(std::string_view owner, std::string_view repo,
                                  std::string_view path) const;
  bool RemoveFile(std::string_view owner, std::string_view repo, std::string_view path);
  // Every file path of the repository, sorted.
  std::vector<std::string> Paths(std::string_view owner, std::string_view repo) const;

  // Every request received, in order.
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // Every write made through the API, in order.
  std::vector<Commit> Commits() const;

  // Called for each request after it is recorded; an answer replaces the
  // fake's own. Runs on the connection's thread, outside the fake's lock.
  using Interceptor = std::function<std::optional<Answer>(const RecordedRequest&)>;
  void SetInterceptor(Interceptor fn);

  // Connections accepted so far.
  size_t Connections() const { return connections_.load(); }

  // Stops the server hard and joins its threads.
  void Close();

 private:
  struct Repo {
    bool is_private = true;
    std::map<std::string, std::string> files;  // path -> bytes
  };

  void Serve(http::ResponseWriter& w, http::Request& req);
  Answer Handle(const RecordedRequest& rec);
  Answer Contents(const RecordedRequest& rec, const std::string& owner, const std::string& repo,
                  const std::string& path);
  Answer Put(const RecordedRequest& rec, const std::string& owner, const std::string& repo,
             const std::string& path);
  // With mu_ held.
  Repo* FindLocked(std::string_view owner, std::string_view repo);
  const Repo* FindLocked(std::string_view owner, std::string_view repo) const;

  const Options options_;
  std::string addr_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<netio::Listener> listener_;
  std::thread serving_;
  std::atomic<size_t> connections_{0};

  mutable std::mutex mu_;  // guards the fields below; never held across I/O or the interceptor
  std::map<std::string, Repo> repos_;  // "owner/repo" -> repository
  std::vector<RecordedRequest> requests_;
  std::vector<Commit> commits_;
  Interceptor interceptor_;
  uint64_t next_id_ = 1;
};

}  // namespace githubtest
