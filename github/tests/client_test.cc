// The GitHub store against the fake GitHub on loopback, through the
// control plane's own HTTP client.
#include "github/client.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testing/fake_github.h"

namespace github {

using store::ErrConflict;
using store::ErrNotFound;

namespace {

using githubtest::Answer;
using githubtest::FakeGitHub;
using githubtest::RecordedRequest;

// Sends real HTTP requests from Client to a fake GitHub on loopback, then checks both what the
// caller gets back and what the fake recorded. Fixture tests start with a fresh fake, one
// repository and a client for it. They seed files straight into the fake, act through the client,
// and compare results, error texts and request targets. Where a test needs a particular status or
// body, an interceptor supplies the answer. Some tests build further clients with another token,
// owner or base URL to reach the refusals.
constexpr std::string_view kRepo = "wendle-network";

class GitHubClientTest : public ::testing::Test {
 protected:
  GitHubClientTest() : store_(gh_.URL(), gh_.token(), gh_.login(), std::string(kRepo)) {
    // The repository is made inside the fake and not by a request, so it does not appear in
    // gh_.Requests(), whose size the tests count.
    gh_.CreateRepo(gh_.login(), kRepo);
  }

  // The path is inserted as given, so a test that expects escaping must pass the escaped form.
  std::string Contents(std::string_view path) const {
    return fmt::format("/repos/{}/{}/contents/{}", gh_.login(), kRepo, path);
  }

  // Answers every request with status and body.
  void AnswerWith(int status, std::string body) {
    // The answer stays in force for later requests until another interceptor is set, so a test
    // that needs the fake's own behaviour must get it before calling this.
    gh_.SetInterceptor([status, body](const RecordedRequest&) { return Answer{status, body, {}}; });
  }

  base::Context ctx_;
  // gh_ has to stay above store_: members are built in declaration order, and store_ takes its
  // URL, token and owner from gh_.
  FakeGitHub gh_;
  Client store_;
};

TEST_F(GitHubClientTest, SendsExactlyTheAPIHeaders) {
  // The write comes first so that the read after it finds the file. The empty version makes it a
  // create.
  ASSERT_TRUE(store_.PutFile(ctx_, "network.json", "{}\n", "", "coravel: create network.json"));
  // The slashes around the name are trimmed, so the target expected below is the same as for the
  // bare name.
  ASSERT_TRUE(store_.GetFile(ctx_, "/network.json/"));
  ASSERT_TRUE(store_.ListDir(ctx_, "devices").error());  // not found, still a request

  auto reqs = gh_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  struct Want {
    std::string method, target;
    bool payload;
  };
  std::vector<Want> want = {{"PUT", Contents("network.json"), true},
                            {"GET", Contents("network.json"), false},
                            {"GET", Contents("devices"), false}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].method + " " + want[i].target);
    const http::Header& h = reqs[i].header;
    EXPECT_EQ(reqs[i].method, want[i].method);
    EXPECT_EQ(reqs[i].target, want[i].target);
    EXPECT_EQ(h.Get("Authorization"), "Bearer test-token");
    EXPECT_EQ(h.Get("Accept"), "application/vnd.github+json");
    EXPECT_EQ(h.Get("X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_EQ(h.Get("User-Agent"), "coravel");
    // Get finds only the headers a test asks for; collecting the names also catches one that
    // should not have been sent.
    std::set<std::string> names;
    for (const auto& f : h.Fields()) {
      // A set hides repeats, so a header sent twice would slip past the comparison of names. This
      // count catches it.
      EXPECT_EQ(f.values.size(), 1u) << f.name;
      names.insert(f.name);
    }
    // Host belongs to HTTP itself and is not among the headers Do sets.
    names.erase("Host");
    // The names come back in canonical case, hence "Github" here, while Get above finds the same
    // header under the spelling the client uses.
    std::set<std::string> expected = {"Authorization", "Accept", "X-Github-Api-Version",
                                      "User-Agent"};
    // A GET must carry neither of these two, which shows that Do sets no Content-Type when there
    // is no payload.
    if (want[i].payload) {
      expected.insert("Content-Type");
      expected.insert("Content-Length");
      EXPECT_EQ(h.Get("Content-Type"), "application/json");
    }
    EXPECT_EQ(names, expected);
  }
  // Comparing the whole body pins the order of the keys and the absence of "sha" on a create. The
  // doubled braces are the format string's way to write one brace.
  EXPECT_EQ(reqs[0].body,
            fmt::format(R"({{"message":"coravel: create network.json","content":"{}"}})",
                        base::Base64Encode("{}\n")));
}

TEST_F(GitHubClientTest, ReadsListsAndWritesFiles) {
  // 1000 bytes become 334 groups of four, 1336 characters, which at 60 a line makes 23 lines.
  const std::string data(1000, 'x');  // its base64 runs over many 60-column lines
  gh_.PutFile(gh_.login(), kRepo, "devices/a.json", data);
  gh_.PutFile(gh_.login(), kRepo, "devices/b.json", "b");
  // This file gives the listing of "devices" a row for the directory "old", which ListDir must
  // skip.
  gh_.PutFile(gh_.login(), kRepo, "devices/old/c.json", "c");

  auto f = store_.GetFile(ctx_, "devices/a.json");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->data, data);
  EXPECT_EQ(f->sha, FakeGitHub::BlobSHA(data));

  auto list = store_.ListDir(ctx_, "devices/");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);  // the subdirectory is left out
  EXPECT_EQ((*list)[0].name, "a.json");
  EXPECT_EQ((*list)[0].path, "devices/a.json");
  EXPECT_EQ((*list)[0].sha, FakeGitHub::BlobSHA(data));
  EXPECT_EQ((*list)[1].name, "b.json");

  // The version sent is that of the content now stored, "b", so the compare-and-swap goes through.
  auto v = store_.PutFile(ctx_, "devices/b.json", "b2", FakeGitHub::BlobSHA("b"),
                          "coravel: update devices/b.json");
  ASSERT_TRUE(v) << v.error().text();
  // The version returned belongs to the new content; handing back the old one would make the
  // caller's next write fail.
  EXPECT_EQ(*v, FakeGitHub::BlobSHA("b2"));
  EXPECT_EQ(gh_.File(gh_.login(), kRepo, "devices/b.json"), "b2");
}

TEST_F(GitHubClientTest, MissingFilesAndDirectoriesAreNotFound) {
  gh_.PutFile(gh_.login(), kRepo, "network.json", "{}");
  auto f = store_.GetFile(ctx_, "devices/nope.json");
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), ErrNotFound));
  // With no "message" of its own to add, the text shows the status and phrase after the API path,
  // which is how status errors differ from the store-path errors in the next test.
  EXPECT_EQ(f.error().text(), "github: GET " + Contents("devices/nope.json") + ": 404 Not Found");
  // Only network.json was seeded, and a directory exists only through the files in it, so
  // "devices" is missing as well.
  auto l = store_.ListDir(ctx_, "devices");
  ASSERT_FALSE(l);
  EXPECT_TRUE(base::Is(l.error(), ErrNotFound));
}

TEST_F(GitHubClientTest, ADirectoryIsNotAFileNorAFileADirectory) {
  gh_.PutFile(gh_.login(), kRepo, "devices/a.json", "{}");
  auto f = store_.GetFile(ctx_, "devices");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "github: GET devices: is a directory, not a file");
  // The difference matters to callers: something does exist at this path, so it must not look like
  // a file still to be created.
  EXPECT_FALSE(base::Is(f.error(), ErrNotFound));

  auto l = store_.ListDir(ctx_, "devices/a.json");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "github: GET devices/a.json: is a file, not a directory");
  EXPECT_FALSE(base::Is(l.error(), ErrNotFound));
}

TEST(DecodeContentTest, LineBreaksAndBlanksAreIgnored) {
  // These 72 bytes give 96 characters of base64, so the loop below cuts them into pieces of 60 and
  // 36.
  const std::string bytes =
      "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string flat = base::Base64Encode(bytes);
  for (std::string sep : {"\n", "\r\n", " ", "\t"}) {
    std::string broken;
    // The separator follows the last piece too, so both inner and trailing blanks are covered.
    for (size_t i = 0; i < flat.size(); i += 60) broken += flat.substr(i, 60) + sep;
    auto got = DecodeContent(broken);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, bytes);
  }
  // Four characters is a valid length, so it is the "$", which is outside the base64 alphabet,
  // that makes this fail.
  auto bad = DecodeContent("a$==");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("decode the content: ")) << bad.error().text();
}

TEST_F(GitHubClientTest, LostCompareAndSwapIsAConflict) {
  // Holds the version of "v1". It is used twice below: once while current, once when stale.
  const std::string sha = gh_.PutFile(gh_.login(), kRepo, "network.json", "v1");

  // A create of a file that exists: GitHub answers 422.
  auto create = store_.PutFile(ctx_, "network.json", "mine", "", "coravel: create network.json");
  ASSERT_FALSE(create);
  EXPECT_TRUE(base::Is(create.error(), ErrConflict));
  EXPECT_TRUE(
      create.error().text().starts_with("github: PUT " + Contents("network.json") + ": 422 "))
      << create.error().text();
  // The 422 must be found both as a sentinel, for callers that retry, and as an APIError with the
  // status, for those that want details.
  const APIError* e = base::As<APIError>(create.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 422);
  EXPECT_TRUE(base::Is(e->err, ErrConflict));

  // A replace against a stale version: 409.
  ASSERT_TRUE(store_.PutFile(ctx_, "network.json", "v2", sha, "coravel: update network.json"));
  // The write just before succeeded and moved the file to "v2", so the same sha no longer matches
  // and this one must lose.
  auto stale = store_.PutFile(ctx_, "network.json", "v3", sha, "coravel: update network.json");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrConflict));
  EXPECT_TRUE(stale.error().text().starts_with("github: PUT")) << stale.error().text();
  ASSERT_NE(base::As<APIError>(stale.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(stale.error())->status, 409);

  // Neither refused write left a trace: "mine" and "v3" are absent, and the one commit counted is
  // that of the successful replace, not the seeding.
  EXPECT_EQ(gh_.File(gh_.login(), kRepo, "network.json"), "v2");
  EXPECT_EQ(gh_.Commits().size(), 1u);
}

TEST_F(GitHubClientTest, StatusesMapToSentinelsAndAPIErrors) {
  struct Case {
    int status;
    std::string body;
    base::Error sentinel;
    std::string text_tail;  // after "github: GET <path>: "
    std::string message;
  };
  // The rows vary the body as well as the status: not JSON, empty, and JSON without a message each
  // fall back to the reason phrase. The 422 row has no sentinel because this is a read; only a
  // create turns 422 into a conflict.
  const std::vector<Case> cases = {
      {404, "not json", ErrNotFound, "404 Not Found", ""},
      {404, R"({"message":"Not Found"})", ErrNotFound, "404 Not Found", "Not Found"},
      {409, R"({"message":"x does not match y"})", ErrConflict, "409 x does not match y",
       "x does not match y"},
      {422, R"({"message":"Validation Failed"})", {}, "422 Validation Failed", "Validation Failed"},
      {500, "", {}, "500 Internal Server Error", ""},
      {503, R"({"documentation_url":"x"})", {}, "503 Service Unavailable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.body));
    AnswerWith(c.status, c.body);
    auto f = store_.GetFile(ctx_, "network.json");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "github: GET " + Contents("network.json") + ": " + c.text_tail);
    const APIError* e = base::As<APIError>(f.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->method, "GET");
    EXPECT_EQ(e->path, Contents("network.json"));
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->message, c.message);
    // Comparing the two truth values checks both directions: a row with the sentinel must match
    // it, and a row without must not.
    EXPECT_EQ(base::Is(f.error(), ErrNotFound), c.sentinel.SameAs(ErrNotFound));
    EXPECT_EQ(base::Is(f.error(), ErrConflict), c.sentinel.SameAs(ErrConflict));
  }
}

TEST_F(GitHubClientTest, AnswersAreReadUpToEightMebibytes) {
  // The content "aGk=" is base64 for "hi", which the accepted case checks.
  const std::string file = R"({"type":"file","sha":"abc","encoding":"base64","content":"aGk="})";
  for (int64_t size : {kMaxResponseBytes, kMaxResponseBytes + 1}) {
    SCOPED_TRACE(size);
    // White space after a JSON value is allowed, so the padding changes the size of the answer and
    // nothing else about it.
    std::string body = file + std::string(static_cast<size_t>(size) - file.size(), ' ');
    ASSERT_EQ(static_cast<int64_t>(body.size()), size);
    AnswerWith(200, std::move(body));
    auto f = store_.GetFile(ctx_, "big.json");
    // The limit is written out as a number, 8 * 1024 * 1024, so a change to kMaxResponseBytes
    // would show up here.
    if (size == 8388608) {
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_EQ(f->data, "hi");
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().text(),
                "github: GET " + Contents("big.json") + ": response over 8388608 bytes");
      EXPECT_TRUE(base::Is(f.error(), store::ErrTooLarge));
    }
  }
}

TEST_F(GitHubClientTest, AFileOverOneMebibyteIsRefusedNotReadAsEmpty) {
  // GitHub answers a file over 1 MB with "encoding" "none" and no content.
  const std::string at_limit(FakeGitHub::kMaxContentBytes, 'x');
  // The pair sits on either side of the fake's limit: this file is exactly at it, and the next is
  // one byte longer.
  gh_.PutFile(gh_.login(), kRepo, "devices/at.json", at_limit);
  gh_.PutFile(gh_.login(), kRepo, "devices/over.json", at_limit + "x");

  // Base64 makes the content a third longer, which is still under the cap on answers, so only the
  // encoding decides between the two files.
  auto at = store_.GetFile(ctx_, "devices/at.json");
  ASSERT_TRUE(at) << at.error().text();
  EXPECT_EQ(at->data, at_limit);

  auto over = store_.GetFile(ctx_, "devices/over.json");
  // A client that ignored the encoding would succeed here with 0 bytes, and the message would show
  // it.
  ASSERT_FALSE(over) << "read as " << over->data.size() << " bytes";
  EXPECT_EQ(
      over.error().text(),
      "github: GET devices/over.json: the content comes in encoding \"none\", not \"base64\": "
      "GitHub sends no content for a file over 1 MB");
  EXPECT_TRUE(base::Is(over.error(), store::ErrTooLarge));
  // Were this reported as not found, a caller could take the file for one that it may create.
  EXPECT_FALSE(base::Is(over.error(), ErrNotFound));
}

TEST_F(GitHubClientTest, ContentInAnyEncodingButBase64IsAnError) {
  struct Case {
    std::string encoding;  // the JSON value text, "" to leave the key out
    std::string text;      // after "github: GET network.json: "
    bool too_large;
  };
  // The last three rows share one text because an empty string, null and a missing key all read as
  // "" in StringField.
  const std::vector<Case> cases = {
      {R"("none")",
       R"(the content comes in encoding "none", not "base64": GitHub sends no content for a file over 1 MB)",
       true},
      {R"("utf-8")", R"(the content comes in encoding "utf-8", not "base64")", false},
      {R"("")", R"(the content comes in encoding "", not "base64")", false},
      {"null", R"(the content comes in encoding "", not "base64")", false},
      {"", R"(the content comes in encoding "", not "base64")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    // The value is pasted in as raw JSON, quotes included, which lets a row supply null. The empty
    // row drops the key and its comma together.
    const std::string encoding = c.encoding.empty() ? "" : R"("encoding":)" + c.encoding + ",";
    // The content is empty in each case, so accepting a wrong encoding would look like a
    // successful read of an empty file.
    AnswerWith(200, R"({"type":"file","sha":"abc",)" + encoding + R"("content":""})");
    auto f = store_.GetFile(ctx_, "network.json");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(), "github: GET network.json: " + c.text);
    EXPECT_EQ(base::Is(f.error(), store::ErrTooLarge), c.too_large);
  }
  // An empty file is empty base64.
  AnswerWith(200, R"({"type":"file","sha":"abc","encoding":"base64","content":""})");
  auto empty = store_.GetFile(ctx_, "network.json");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->data, "");
}

TEST_F(GitHubClientTest, RepoExistsAndCreateRepo) {
  // The slash added to the base URL must be trimmed, or the targets checked below would start with
  // two. The name differs from the fixture's repository, so it does not exist yet.
  Client fresh(gh_.URL() + "/", gh_.token(), gh_.login(), "fresh");
  auto exists = fresh.RepoExists(ctx_);
  ASSERT_TRUE(exists) << exists.error().text();
  // The result itself is a success and its value is false: a 404 is an answer here, not an error.
  EXPECT_FALSE(*exists);

  ASSERT_TRUE(fresh.CreateRepo(ctx_));
  EXPECT_EQ(gh_.RepoPrivate(gh_.login(), "fresh"), true);
  auto reqs = gh_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/repos/dovan-tester/fresh");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/user/repos");
  // The body carries the name and the private flag but no owner.
  EXPECT_EQ(reqs[1].body, R"({"name":"fresh","private":true})");
  EXPECT_EQ(reqs[1].header.Get("Content-Type"), "application/json");

  exists = fresh.RepoExists(ctx_);
  ASSERT_TRUE(exists) << exists.error().text();
  EXPECT_TRUE(*exists);

  // A second create is refused by GitHub: an API error, no sentinel.
  auto again = fresh.CreateRepo(ctx_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "github: POST /user/repos: 422 Repository creation failed.");
  // CreateRepo maps its 422 through StatusError, so it gets no sentinel, unlike the 422 of a file
  // create.
  EXPECT_FALSE(base::Is(again.error(), ErrConflict));

  AnswerWith(500, "");
  // An outage must not be read as "does not exist", which could lead a caller to create the
  // repository.
  auto broken = fresh.RepoExists(ctx_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            "github: GET /repos/dovan-tester/fresh: 500 Internal Server Error");
}

TEST_F(GitHubClientTest, AuthenticatedLogin) {
  auto login = store_.AuthenticatedLogin(ctx_);
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(*login, "dovan-tester");
  EXPECT_EQ(gh_.Requests().back().target, "/user");

  // Valid JSON with an empty login passes the parser and is stopped by the emptiness check.
  AnswerWith(200, R"({"login":""})");
  auto empty = store_.AuthenticatedLogin(ctx_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "github: GET /user: the account has no login, so there is no owner to read the network "
            "under");

  // A list is valid JSON as well, so this reaches the object check and not the parser's error.
  AnswerWith(200, "[1]");
  auto odd = store_.AuthenticatedLogin(ctx_);
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().text().starts_with("github: GET /user: parse the account: "))
      << odd.error().text();
}

TEST_F(GitHubClientTest, ANameCannotChangeTheRequest) {
  // "?", "#" and "%" stay part of the file's name.
  const std::string odd = "devices/odd?name#1%.json";
  auto v = store_.PutFile(ctx_, odd, "odd", "", "coravel: create odd");
  ASSERT_TRUE(v) << v.error().text();
  // The fake holds a single file under the full odd name, so the escaped bytes were decoded back
  // to what was asked for.
  EXPECT_EQ(gh_.Paths(gh_.login(), kRepo), std::vector<std::string>{odd});
  // "?" becomes %3F, "#" becomes %23 and "%" becomes %25, while the slash between the two segments
  // stays as it is.
  EXPECT_EQ(gh_.Requests().back().target, Contents("devices/odd%3Fname%231%25.json"));
  auto f = store_.GetFile(ctx_, odd);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->data, "odd");

  // Dot segments and empty segments are refused before anything is sent.
  gh_.ClearRequests();
  // The four cover a parent segment in the middle, one alone, a current-directory segment and an
  // empty segment.
  for (std::string_view bad :
       {"devices/../network.json", "..", "devices/./a.json", "devices//a.json"}) {
    SCOPED_TRACE(bad);
    auto g = store_.GetFile(ctx_, bad);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().text().starts_with("github: GET ")) << g.error().text();
    // Writes are tried as well as reads, since PutFile calls ContentsPath itself and does not go
    // through GetContents.
    EXPECT_FALSE(store_.PutFile(ctx_, bad, "x", "", "m"));
  }
  EXPECT_TRUE(gh_.Requests().empty());

  // Owner and repository are escaped the same way.
  Client strange(gh_.URL(), gh_.token(), "a?b", "c#d");
  // The request is sent and the fake answers 404, so the names were accepted once escaped and only
  // the lookup came up empty.
  auto exists = strange.RepoExists(ctx_);
  ASSERT_TRUE(exists) << exists.error().text();
  EXPECT_FALSE(*exists);
  EXPECT_EQ(gh_.Requests().back().target, "/repos/a%3Fb/c%23d");
  Client dots(gh_.URL(), gh_.token(), "..", "x");
  EXPECT_FALSE(dots.RepoExists(ctx_));
  // The one request recorded since the clearing is that of the escaped names; the client with a
  // dot owner sent nothing.
  EXPECT_EQ(gh_.Requests().size(), 1u);
}

TEST_F(GitHubClientTest, TheTokenStaysSafe) {
  // This is not the token the fake expects, so requests that do reach it are denied, and the value
  // is distinct enough to search for in error texts.
  const std::string secret = "ghp_secretvalue";
  auto no_secret = [&](const base::Error& e) {
    EXPECT_EQ(e.text().find(secret), std::string::npos) << e.text();
  };

  // Plain http goes only to loopback.
  Client far("http://192.0.2.1", secret, "o", "r");
  // Do refuses before it opens a connection, so the test does not depend on the host being
  // reachable.
  auto refused = far.GetFile(ctx_, "network.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "github: GET /repos/o/r/contents/network.json: refusing to send the token to 192.0.2.1 "
            "over plain http");
  no_secret(refused.error());
  // Without a scheme the loopback rule does not apply, and the check for an http or https scheme
  // refuses the URL.
  Client schemeless("api.github.example", secret, "o", "r");
  auto odd = schemeless.RepoExists(ctx_);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "github: GET /repos/o/r: the base URL is not an https URL");

  // A wrong token: GitHub's answer, without the token.
  Client wrong(gh_.URL(), secret, gh_.login(), std::string(kRepo));
  auto denied = wrong.AuthenticatedLogin(ctx_);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "github: GET /user: 401 Bad credentials");
  no_secret(denied.error());

  // A redirect is handed back, never followed with the token.
  FakeGitHub elsewhere;
  gh_.SetInterceptor([&](const RecordedRequest&) {
    Answer a{302, "", {}};
    a.header.Set("Location", elsewhere.URL() + "/user");
    return a;
  });
  auto moved = wrong.AuthenticatedLogin(ctx_);
  ASSERT_FALSE(moved);
  // The 302 comes back as an ordinary unexpected status, with the standard phrase because its body
  // is empty.
  EXPECT_EQ(moved.error().text(), "github: GET /user: 302 Found");
  EXPECT_TRUE(elsewhere.Requests().empty());
  no_secret(moved.error());
}

TEST_F(GitHubClientTest, CancellationComesBackWrapped) {
  // The held handler leaves after this body has returned (the fake's
  // connection threads are joined only when the fixture goes), so what it
  // waits on is shared with it rather than left on this stack.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  gh_.SetInterceptor([gate](const RecordedRequest&) -> std::optional<Answer> {
    std::unique_lock lk(gate->mu);
    // Waiting on a flag covers a wake-up without cause, and also a release that happens before
    // this handler starts to wait.
    gate->cv.wait(lk, [&] { return gate->release; });
    return std::nullopt;
  });
  // The handler holds its answer until the gate opens, which happens only after GetFile returns,
  // so the deadline is what ends the call.
  auto [ctx, cancel] = base::WithTimeout(ctx_, base::milliseconds(200));
  auto f = store_.GetFile(ctx, "network.json");
  {
    // The gate is opened before the assertions: a failed ASSERT returns at once, and a handler
    // still waiting would then block the fake's joining of its threads.
    std::lock_guard lk(gate->mu);
    gate->release = true;
    gate->cv.notify_all();
  }
  cancel();
  ASSERT_FALSE(f);
  // The deadline error is still found beneath the layers of text added on the way up, because Do
  // wraps its cause.
  EXPECT_TRUE(base::Is(f.error(), base::ErrDeadlineExceeded)) << f.error().text();
  // Do's own prefix comes first and the HTTP client's text, starting with Get and a quote, follows
  // it.
  EXPECT_TRUE(f.error().text().starts_with("github: GET " + Contents("network.json") + ": Get \""))
      << f.error().text();
}

}  // namespace
}  // namespace github
