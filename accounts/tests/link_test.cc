// The link, ACME and account-of calls of a hosted network against the fake
// worker and the fake accounts service, and the book-keeper lookup.
#include "accounts/link.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/book_keeper.h"
#include "accounts/errors.h"
#include "hosted/errors.h"
#include "testing/fake_accounts.h"
#include "testing/fake_hosted.h"

namespace accounts {
namespace {

using accountstest::FakeAccounts;
using hostedtest::FakeHosted;

// "zzz" is a member the code has no use for, there to show that recording a link keeps what it
// does not know. The document has no "dns_label" or "link" yet, so the first publication has to
// write.
constexpr std::string_view kNetworkDoc = R"({
  "name": "north",
  "schema": 1,
  "zzz": [1, 2]
}
)";

// Wires a hosted client to two fakes: svc_ plays the worker that holds the network's files and
// attests it, acc_ the accounts service that believes that attestation. Tests change the worker's
// two special answers through Attest and AccountOfAnswers.
class LinkTest : public ::testing::Test {
 protected:
  // net_ is made by svc_, which works because svc_ is declared first and members are built in
  // declaration order.
  LinkTest() : net_(svc_.CreateNetwork()) {
    svc_.PutFile(net_.network_id, "network.json", kNetworkDoc);
    acc_.TrustAttestation("att-1", net_.network_id);
    // Only the attest and account-of routes are answered here. std::nullopt hands every other
    // request, such as the reads and writes of network.json, back to the fake.
    svc_.SetInterceptor(
        [this](const hostedtest::RecordedRequest& r) -> std::optional<hostedtest::Answer> {
          if (r.path.ends_with("/attest")) {
            // The credential is checked before attest_ is looked at, so a member gets the 403
            // whatever answer a test has set.
            if (r.header.Get("Authorization") != "Bearer " + net_.authority_credential)
              return hostedtest::Answer{403, R"({"error":"not-authority"})", {}};
            std::lock_guard lk(mu_);
            if (attest_) return *attest_;
            return hostedtest::Answer{200, R"({"attestation":"att-1"})", {}};
          }
          if (r.path.ends_with("/account-of")) {
            std::lock_guard lk(mu_);
            return account_of_;
          }
          return std::nullopt;
        });
  }

  // An empty credential means the network's authority. The "/" added to the accounts URL has to be
  // trimmed by the client: the publishing test expects the path "/v1/link", not "//v1/link".
  std::shared_ptr<hosted::HostedClient> Client(std::string credential = "") {
    auto c = hosted::NewHostedClient(svc_.URL(), net_.network_id,
                                     credential.empty() ? net_.authority_credential : credential);
    c->WithAccountsURL(acc_.URL() + "/");
    return c;
  }
  // std::nullopt brings back the default answer, the attestation "att-1" that acc_ was told to
  // trust.
  void Attest(std::optional<hostedtest::Answer> a) {
    std::lock_guard lk(mu_);
    attest_ = std::move(a);
  }
  void AccountOfAnswers(hostedtest::Answer a) {
    std::lock_guard lk(mu_);
    account_of_ = std::move(a);
  }
  // Needs network.json to exist and to be valid JSON; parse throws otherwise.
  nlohmann::json NetworkDoc() {
    return nlohmann::json::parse(*svc_.File(net_.network_id, "network.json"));
  }

  base::Context ctx_;
  FakeHosted svc_;
  FakeAccounts acc_;
  hostedtest::FoundedNetwork net_;
  // Guards attest_ and account_of_, which the interceptor reads while answering and the test body
  // replaces between calls.
  std::mutex mu_;
  std::optional<hostedtest::Answer> attest_;
  hostedtest::Answer account_of_{200, R"({"statement":"st-1","kid":"w1","expires_at":17})", {}};
};

TEST_F(LinkTest, PublishingRecordsTheLinkInTheNetworkDocumentOnce) {
  auto c = Client();
  const uint64_t before = c->Requests();
  auto p = PublishNetwork(ctx_, *c, "north");
  ASSERT_FALSE(p.err) << p.err.text();
  ASSERT_TRUE(p.network);
  EXPECT_EQ(p.network->label, "north");
  EXPECT_EQ(p.network->name, "north.links.example.test");
  EXPECT_EQ(p.network->ip, "100.83.0.1");
  EXPECT_TRUE(p.network->published);
  // attest, the accounts call, the read and the write of network.json
  EXPECT_EQ(c->Requests() - before, 4u);

  auto doc = NetworkDoc();
  EXPECT_EQ(doc["dns_label"], "north");
  EXPECT_EQ(doc["link"], "https://north.links.example.test:3738/");
  // "name" keeps the document's own value; the link's full host name goes only into "link".
  EXPECT_EQ(doc["name"], "north");
  EXPECT_EQ(doc["zzz"], nlohmann::json::array({1, 2}));
  const std::string written = *svc_.File(net_.network_id, "network.json");
  // The document is written back with sorted keys, two-space indent and a final newline, so the
  // new "dns_label" comes first, ahead of "link" and "name".
  EXPECT_TRUE(written.starts_with("{\n  \"dns_label\": \"north\",\n")) << written;
  EXPECT_TRUE(written.ends_with("}\n"));

  auto reqs = acc_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/v1/link");
  EXPECT_EQ(reqs[0].body, R"({"attestation":"att-1","label":"north"})");
  // The attestation in the body is the only proof sent. The network's credential must not reach
  // the accounts service.
  EXPECT_EQ(reqs[0].header.Get("Authorization"), "");
  EXPECT_EQ(reqs[0].header.Get("User-Agent"), "coravel");
  EXPECT_EQ(reqs[0].header.Get("Content-Type"), "application/json");

  const int puts = svc_.CountRequests("PUT", "network.json");
  auto again = PublishNetwork(ctx_, *c, "north");
  ASSERT_FALSE(again.err) << again.err.text();
  // The label and link already match the document, so the second publication asks the services
  // again but writes nothing.
  EXPECT_EQ(svc_.CountRequests("PUT", "network.json"), puts);

  // No wanted label: the body has none, and the service's choice is recorded.
  auto unnamed = PublishNetwork(ctx_, *c, "");
  ASSERT_FALSE(unnamed.err) << unnamed.err.text();
  EXPECT_EQ(acc_.Requests().back().body, R"({"attestation":"att-1"})");
  EXPECT_EQ(NetworkDoc()["dns_label"], unnamed.network->label);
}

// A refusal becomes a typed or sentinel error only when both its status and its "error" word are
// known. Anything else becomes one line with the route, the status and an excerpt of the body.
TEST_F(LinkTest, RefusalsMapToTheirErrors) {
  auto c = Client();
  acc_.TakeLabel("north", "north-2");
  auto taken = PublishNetwork(ctx_, *c, "north");
  ASSERT_TRUE(taken.err);
  EXPECT_FALSE(taken.network);
  const auto* lt = base::As<LabelTakenError>(taken.err);
  ASSERT_NE(lt, nullptr) << taken.err.text();
  EXPECT_EQ(lt->label, "north");
  EXPECT_EQ(lt->suggestion, "north-2");
  EXPECT_EQ(taken.err.text(),
            "hosted: the label \"north\" belongs to another network (suggestion: \"north-2\")");

  struct Case {
    std::string name;
    int status;
    std::string body;
    // An empty error here means that no sentinel is expected and the text is compared instead. The
    // two "of another kind" rows share their status with a known refusal, which shows that 409 or
    // 503 alone decides nothing.
    base::Error sentinel;
    std::string text;  // "" when the sentinel's
  } cases[] = {
      {"dns off", 503, R"({"error":"dns-unconfigured"})", ErrDNSUnconfigured, ""},
      {"unknown issuer", 403, R"({"error":"unknown-issuer"})", ErrUnknownIssuer, ""},
      {"409 of another kind",
       409,
       R"(  {"error":"busy"} )",
       {},
       R"(hosted: PUT /v1/link: 409 {"error":"busy"})"},
      {"503 of another kind", 503, "down\n", {}, "hosted: PUT /v1/link: 503 down"},
  };
  for (const auto& k : cases) {
    // The failure is used up by one request on that path, so each row starts afresh.
    acc_.FailNext(k.status, k.body, 1, "/v1/link");
    auto p = PublishNetwork(ctx_, *c, "south");
    ASSERT_TRUE(p.err) << k.name;
    if (k.sentinel) {
      EXPECT_TRUE(base::Is(p.err, k.sentinel)) << k.name << ": " << p.err.text();
    } else {
      EXPECT_EQ(p.err.text(), k.text) << k.name;
    }
  }

  // A refusal with a huge body leaves a line, not the body.
  acc_.FailNext(500, std::string(4 * 1024 * 1024, 'e') + "\n\x01tail", 1, "/v1/link");
  auto big = PublishNetwork(ctx_, *c, "south");
  ASSERT_TRUE(big.err);
  // The 4 MiB body is cut to an excerpt; 300 leaves room for the prefix and the dots.
  EXPECT_LT(big.err.text().size(), 300u);
  EXPECT_TRUE(big.err.text().starts_with("hosted: PUT /v1/link: 500 eeee")) << big.err.text();
  EXPECT_TRUE(big.err.text().ends_with("...")) << big.err.text();

  // The worker's side of the attestation.
  Attest(hostedtest::Answer{503, R"({"error":"attest-unconfigured"})", {}});
  // A worker that cannot attest gives the same error as an accounts service without DNS, so a
  // caller handles one case for both.
  EXPECT_TRUE(base::Is(PublishNetwork(ctx_, *c, "").err, ErrDNSUnconfigured));
  Attest(hostedtest::Answer{500, R"({"error":"boom"})", {}});
  auto mapped = PublishNetwork(ctx_, *c, "");
  // Other worker failures stay a HostedError and are not turned into an accounts error.
  ASSERT_NE(base::As<hosted::HostedError>(mapped.err), nullptr) << mapped.err.text();
  Attest(hostedtest::Answer{200, R"({"attestation":""})", {}});
  // A 200 with an empty attestation is stopped here, before it could be sent on to the accounts
  // service.
  EXPECT_EQ(PublishNetwork(ctx_, *c, "").err.text(), "hosted: GET /v1/networks/" + net_.network_id +
                                                         "/attest: no attestation in the answer");
}

TEST_F(LinkTest, AMemberIsRefusedBeforeTheAccountsServiceIsAsked) {
  // AddCredential gives a credential other than the authority's, so the interceptor answers 403
  // "not-authority".
  auto c = Client(svc_.AddCredential(net_.network_id));
  EXPECT_TRUE(base::Is(PublishNetwork(ctx_, *c, "north").err, ErrNotAuthority));
  EXPECT_TRUE(base::Is(PutACMEChallenge(ctx_, *c, "txt").error(), ErrNotAuthority));
  EXPECT_TRUE(base::Is(DeleteACMEChallenge(ctx_, *c).error(), ErrNotAuthority));
  // Attestation is the first step of all three calls, so its refusal ends them with no request to
  // the accounts service.
  EXPECT_TRUE(acc_.Requests().empty());
}

// The link is made first and recorded second, so a failure to record comes with both fields set:
// network holds the link and err says why the document is unchanged. A caller that looks only at
// err would miss a link that exists.
TEST_F(LinkTest, APublishedLinkThatCannotBeRecordedStillComesBack) {
  // "null" is valid JSON but not an object, so it parses and is then refused as a document.
  svc_.PutFile(net_.network_id, "network.json", "null");
  // The temporary client lives until the end of the full expression, which covers the whole call.
  auto p = PublishNetwork(ctx_, *Client(), "north");
  ASSERT_TRUE(p.network);
  EXPECT_EQ(p.network->label, "north");
  EXPECT_EQ(p.err.text(),
            "hosted: the link is published but network.json could not be updated: network.json "
            "is not a document: the content is not a JSON object");
}

TEST_F(LinkTest, ACMERecordsAreSetAndCleared) {
  auto c = Client();
  auto name = PutACMEChallenge(ctx_, *c, "txt-value");
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_TRUE(name->starts_with("_acme-challenge.")) << *name;
  // The fake files the value under the network id, which it can only know from the attestation, as
  // the body names no network.
  EXPECT_EQ(acc_.ACMEValue(net_.network_id), "txt-value");
  EXPECT_EQ(acc_.Requests().back().body, R"({"attestation":"att-1","txt":"txt-value"})");
  ASSERT_TRUE(DeleteACMEChallenge(ctx_, *c));
  EXPECT_EQ(acc_.Requests().back().method, "DELETE");
  EXPECT_EQ(acc_.Requests().back().body, R"({"attestation":"att-1"})");
  // After the delete there is no value at all, as opposed to an empty one.
  EXPECT_FALSE(acc_.ACMEValue(net_.network_id));

  // Links stay switched off for the rest of the test. The failures queued below are still answered
  // as given, so they come before this setting.
  acc_.SetLinksConfigured(false);
  EXPECT_TRUE(base::Is(PutACMEChallenge(ctx_, *c, "t").error(), ErrDNSUnconfigured));
  acc_.FailNext(409, R"({"error":"label-taken"})", 1, "acme");
  // Without a wanted label, a taken label is still the typed error.
  auto e = DeleteACMEChallenge(ctx_, *c);
  ASSERT_FALSE(e);
  EXPECT_NE(base::As<LabelTakenError>(e.error()), nullptr) << e.error().text();
  acc_.FailNext(400, R"({"error":"bad"})", 1, "acme");
  EXPECT_EQ(PutACMEChallenge(ctx_, *c, "t").error().text(),
            R"(hosted: POST /v1/link/acme: 400 {"error":"bad"})");
}

// A status other than 200 gives an AccountOfRefusal that carries the status; a 200 without a
// usable statement gives a plain error that names the route.
TEST_F(LinkTest, AccountOfGivesTheStatementOrTheWorkersRefusal) {
  auto c = Client();
  auto st = AccountOf(ctx_, *c);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->statement, "st-1");
  EXPECT_EQ(st->kid, "w1");
  EXPECT_EQ(st->expires_at, 17);

  const std::string route = "/v1/networks/" + net_.network_id + "/account-of";
  struct Case {
    int status;
    std::string body;
    std::string text;
    // The 500 row has an empty body, so the standard phrase for the status takes the place of the
    // worker's word. Text that is not JSON and an empty statement end in the same error.
    int refusal_status;  // 0: not a refusal
  } cases[] = {
      {403, R"({"error":"not-account"})", "hosted: account-of refused: 403 not-account", 403},
      {500, "", "hosted: account-of refused: 500 Internal Server Error", 500},
      {200, R"({"statement":""})", "hosted: GET " + route + ": no statement in the answer", 0},
      {200, "nope", "hosted: GET " + route + ": no statement in the answer", 0},
  };
  for (const auto& k : cases) {
    AccountOfAnswers(hostedtest::Answer{k.status, k.body, {}});
    auto r = AccountOf(ctx_, *c);
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error().text(), k.text);
    const auto* ref = base::As<AccountOfRefusal>(r.error());
    // A plain error gives a null pointer here and counts as 0.
    EXPECT_EQ(ref ? ref->status : 0, k.refusal_status) << k.text;
  }
}

// The account token will later go to the address found here, so the address is held to the token's
// own rule: https, or plain http to a loopback host.
TEST_F(LinkTest, TheBookKeeperIsLookedUpWithTheAccountToken) {
  struct Case {
    std::optional<std::string> keeper;
    std::string want;
    std::string error;  // "" when it succeeds
  } cases[] = {
      {std::nullopt, "", ""},
      {"http://127.0.0.1:5/bk/", "http://127.0.0.1:5/bk", ""},
      {"https://keeper.example.test//", "https://keeper.example.test", ""},
      {"http://keeper.example.test", "",
       "accounts: GET /social/book-keeper: the book keeper \"http://keeper.example.test\" is not "
       "an https address (nor plain http to a loopback host); the account token does not go "
       "there"},
      {"ftp://keeper.example.test", "", "is not an https address"},
  };
  for (const auto& k : cases) {
    acc_.SetBookKeeper(k.keeper);
    auto r = AccountBookKeeper(ctx_, acc_.URL() + "/", acc_.AccountToken());
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, k.want);
    } else {
      ASSERT_FALSE(r);
      // A substring is enough, so the ftp row can give just the telling part of a long message.
      EXPECT_NE(r.error().text().find(k.error), std::string::npos) << r.error().text();
    }
  }
  const auto q = acc_.Requests().front();
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.path, "/social/book-keeper");
  EXPECT_EQ(q.header.Get("Authorization"), "Bearer " + acc_.AccountToken());
  EXPECT_EQ(q.header.Get("Accept"), "application/json");
  EXPECT_EQ(q.header.Get("User-Agent"), "coravel");

  // A 401 has its own wording, so a rejected sign-in can be told from a service that fails, which
  // shows as a bare status.
  auto refused = AccountBookKeeper(ctx_, acc_.URL(), "other-token");
  EXPECT_EQ(refused.error().text(),
            "accounts: GET /social/book-keeper: the sign-in was refused (401)");
  acc_.FailNext(500, "{}", 1, "book-keeper");
  EXPECT_EQ(AccountBookKeeper(ctx_, acc_.URL(), acc_.AccountToken()).error().text(),
            "accounts: GET /social/book-keeper: status 500");
  acc_.FailNext(200, "{", 1, "book-keeper");
  // Only the prefix is compared, because the rest of the text is the parser's.
  EXPECT_TRUE(AccountBookKeeper(ctx_, acc_.URL(), acc_.AccountToken())
                  .error()
                  .text()
                  .starts_with("accounts: GET /social/book-keeper: parse the response: "));
  // Here the accounts URL itself breaks the rule, so the call ends in a refusal and the token is
  // not sent.
  auto plain = AccountBookKeeper(ctx_, "http://192.0.2.1:9", acc_.AccountToken());
  EXPECT_EQ(plain.error().text(),
            "accounts: GET /social/book-keeper: refusing plain http to 192.0.2.1:9: account "
            "tokens go only over https, or to a loopback host");
}

}  // namespace
}  // namespace accounts
