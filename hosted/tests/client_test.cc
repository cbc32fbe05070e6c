// The hosted client against the fake hosted service on loopback: the
// request core (status mapping, the answer cap, escaping, the plain-http
// refusal), every REST route, the address book's silence and the cache's
// vouching as the client drives it.
#include "hosted/client.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "http/message.h"
#include "testing/fake_hosted.h"

namespace hosted {
namespace {

using hostedtest::FakeHosted;

// The fixture pairs a fake service with one network founded on it. Tests drive the client, then
// read svc_ for what arrived or change svc_ behind the client's back. GoogleTest builds a new
// fixture for each test, so files and recorded requests do not carry over.
class HostedClientTest : public ::testing::Test {
 protected:
  HostedClientTest() : net_(svc_.CreateNetwork()) {}

  // The base URL gets a trailing slash on purpose: targets are compared exactly with Route(), so a
  // client that joined it carelessly and sent "//v1" would fail.
  std::shared_ptr<HostedClient> Client(HostedSettings s = {}) {
    return NewHostedClient(svc_.URL() + "/", net_.network_id, net_.authority_credential,
                           std::nullopt, s);
  }
  std::string Route(std::string_view tail) {
    return "/v1/networks/" + net_.network_id + "/" + std::string(tail);
  }

  base::Context ctx_;
  // svc_ must stay declared before net_: members are built in declaration order, and net_ is
  // initialised by calling svc_.CreateNetwork().
  FakeHosted svc_;
  hostedtest::FoundedNetwork net_;
};

TEST_F(HostedClientTest, FilesRoundTripWithCompareAndSwapAndTheRightHeaders) {
  auto c = Client();
  // The empty fourth argument means "create", and the result is the new version. The leading slash
  // is dropped on the way, as the target checked below shows.
  auto v1 = c->PutFile(ctx_, "/network.json", "{\"a\":1}\n", "", "coravel: create network.json");
  ASSERT_TRUE(v1) << v1.error().text();
  EXPECT_EQ(*v1, FakeHosted::SHA("{\"a\":1}\n"));
  // An empty version never overwrites: the file now exists, so this second create conflicts. The
  // write after it passes *v1, the current version, and goes through.
  auto again = c->PutFile(ctx_, "network.json", "x", "", "m");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrConflict)) << again.error().text();
  auto v2 = c->PutFile(ctx_, "network.json", "{\"a\":2}\n", *v1, "m");
  ASSERT_TRUE(v2) << v2.error().text();
  auto got = c->GetFile(ctx_, "network.json");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->data, "{\"a\":2}\n");
  EXPECT_EQ(got->sha, *v2);
  EXPECT_EQ(*c->RepoExists(ctx_), true);
  EXPECT_TRUE(c->CreateRepo(ctx_));
  EXPECT_FALSE(c->AuthenticatedLogin(ctx_));

  // b is written before a, so finding a.json at index 0 shows that the listing is ordered by name
  // and not by time of writing.
  ASSERT_TRUE(c->PutFile(ctx_, "devices/b.json", "b", "", "m"));
  ASSERT_TRUE(c->PutFile(ctx_, "devices/a.json", "a", "", "m"));
  auto list = c->ListDir(ctx_, "devices/");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a.json");
  EXPECT_EQ((*list)[0].path, "devices/a.json");
  EXPECT_EQ((*list)[0].sha, FakeHosted::SHA("a"));
  // A directory without files is reported as ErrNotFound, not as an empty list.
  auto none = c->ListDir(ctx_, "groups");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotFound));

  // The front request is the first create and the back one is the listing of "groups", so the
  // header checks below cover one request with a body and one without.
  auto reqs = svc_.Requests();
  ASSERT_FALSE(reqs.empty());
  const auto& put = reqs.front();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, Route("files/network.json"));
  EXPECT_EQ(put.header.Get("Authorization"), "Bearer " + net_.authority_credential);
  EXPECT_EQ(put.header.Get("User-Agent"), "coravel");
  EXPECT_EQ(put.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(put.body.find("coravel: create"), std::string::npos) << "the message is not sent";
  EXPECT_EQ(put.body.find("\"sha\""), std::string::npos) << "no sha on a create";
  EXPECT_EQ(reqs.back().header.Get("Content-Type"), "") << "a GET carries no body";
  EXPECT_GE(c->Requests(), reqs.size());
}

TEST_F(HostedClientTest, StatusesMapToTheSentinelsAndTheHostedErrorText) {
  // An empty reason stands for an answer whose body is not JSON. The text then falls back to the
  // status's own phrase, so 409 reads "409 Conflict: conflict". The 500 row has no sentinel, so
  // its text ends after the reason.
  struct Case {
    int status;
    std::string reason;
    base::Error sentinel;
    std::string tail;
  } cases[] = {
      {403, "bad-credential", ErrDenied, "403 bad-credential: denied"},
      {404, "not-found", ErrNotFound, "404 not-found: not found"},
      {409, "", ErrConflict, "409 Conflict: conflict"},
      {429, "slow-down", ErrOverloaded, "429 slow-down: overloaded"},
      {503, "", ErrOverloaded, "503 Service Unavailable: overloaded"},
      {500, "boom", base::Error(), "500 boom"},
  };
  auto c = Client();
  for (const auto& k : cases) {
    svc_.FailNext(k.status, k.reason);
    if (k.reason.empty()) {
      svc_.SetInterceptor([&](const hostedtest::RecordedRequest&) {
        return hostedtest::Answer{k.status, "not json", {}};
      });
    }
    auto r = c->PutFile(ctx_, "network.json", "x", "v", "m");
    // The interceptor holds k by reference, so it is removed before the assertions, which can
    // leave the test early while svc_ lives on.
    svc_.SetInterceptor(nullptr);
    ASSERT_FALSE(r) << k.status;
    EXPECT_EQ(r.error().text(), "hosted: PUT " + Route("files/network.json") + ": " + k.tail);
    if (k.sentinel) {
      EXPECT_TRUE(base::Is(r.error(), k.sentinel)) << k.status;
    }
    const auto* h = base::As<HostedError>(r.error());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->method, "PUT");
    EXPECT_EQ(h->status, k.status);
    EXPECT_EQ(h->reason, k.reason);
    // An error must match its own sentinel and none of the others. For 429 that leaves three to
    // rule out; for 500, whose sentinel is empty, all four.
    for (const auto& s : {ErrDenied, ErrNotFound, ErrConflict, ErrOverloaded}) {
      if (!s.SameAs(k.sentinel)) {
        EXPECT_FALSE(base::Is(r.error(), s)) << k.status;
      }
    }
  }
}

TEST_F(HostedClientTest, AnswersOverEightMebibytesAreRefusedNotCut) {
  auto c = Client();
  // Both sizes fail, and the text tells which check refused them. Exactly 8388608 spaces pass the
  // cap and fail as JSON; one byte more fails at the cap itself, before the JSON check.
  for (size_t extra : {0, 1}) {
    std::string body(static_cast<size_t>(kMaxResponseBytes) + extra, ' ');
    svc_.SetInterceptor([&](const hostedtest::RecordedRequest&) {
      return hostedtest::Answer{200, body, {}};
    });
    auto r = c->FleetStatus(ctx_);
    ASSERT_FALSE(r);
    if (extra == 0) {
      EXPECT_EQ(r.error().text(), "hosted: GET " + Route("status") + ": the answer is not JSON");
    } else {
      EXPECT_EQ(r.error().text(),
                "hosted: GET " + Route("status") + ": response over 8388608 bytes");
      EXPECT_TRUE(base::Is(r.error(), store::ErrTooLarge));
    }
  }
}

TEST_F(HostedClientTest, NamesAreEscapedAndDotSegmentsNeverSent) {
  auto c = Client();
  // The "/" still separates segments, while "?", "#" and "%" are escaped within one. Left alone,
  // "?" would start a query and cut the file name short.
  ASSERT_TRUE(c->PutFile(ctx_, "groups/a?b#c%d.json", "x", "", "m"));
  EXPECT_EQ(svc_.Requests().back().target, Route("files/groups/a%3Fb%23c%25d.json"));
  EXPECT_EQ(svc_.File(net_.network_id, "groups/a?b#c%d.json"), "x");

  // Cleared once here, so the emptiness check further down covers the bad paths, the bad device id
  // and the bad network ids together.
  svc_.ClearRequests();
  for (std::string bad : {"devices/../network.json", "devices//a.json", ".", "", "a/./b"}) {
    EXPECT_FALSE(c->GetFile(ctx_, bad)) << bad;
    EXPECT_FALSE(c->PutFile(ctx_, bad, "x", "", "m")) << bad;
    EXPECT_FALSE(c->ListDir(ctx_, bad)) << bad;
  }
  EXPECT_FALSE(c->PutStatus(ctx_, "..", "{}"));
  // NewHostedClient accepts an unusable network id without complaint; the refusal comes with the
  // first call.
  for (std::string id : {"", ".", ".."}) {
    auto odd = NewHostedClient(svc_.URL(), id, "c");
    auto r = odd->GetFile(ctx_, "network.json");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("is not a usable network id"), std::string::npos);
  }
  EXPECT_TRUE(svc_.Requests().empty()) << "nothing may be sent for an unusable name";

  // An id with a "/" stays one segment.
  auto slashed = NewHostedClient(svc_.URL(), "a/b", "c");
  // This call fails too, but after a request went out, which is why exactly one is recorded. The
  // fake service has no network of that name.
  EXPECT_FALSE(slashed->GetFile(ctx_, "network.json"));
  ASSERT_EQ(svc_.Requests().size(), 1u);
  EXPECT_EQ(svc_.Requests()[0].target, "/v1/networks/a%2Fb/files/network.json");
}

TEST_F(HostedClientTest, SecretsGoOnlyOverHttpsOrToALoopbackHost) {
  // 192.0.2.1 is a documentation address: nothing may be dialled there.
  auto c = NewHostedClient("http://192.0.2.1:9", "n", "secret");
  // The call would fail anyway if the dial did, so the text is checked to show that it was refused
  // beforehand. The credential must not appear in that text.
  auto r = c->GetFile(ctx_, "network.json");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("refusing plain http to 192.0.2.1:9"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
  auto relay = c->DialRelay(ctx_, "dev-a", "dev-b");
  ASSERT_FALSE(relay);
  EXPECT_NE(relay.error().text().find("refusing plain ws"), std::string::npos)
      << relay.error().text();
  // Founding takes no credential from the caller, yet plain http to this host is refused all the
  // same.
  auto founded = FoundHostedNetwork(ctx_, "http://192.0.2.1:9");
  ASSERT_FALSE(founded);
  EXPECT_NE(founded.error().text().find("refusing plain http"), std::string::npos);
  // The failure is expected here as well, but from the connection: a loopback host given by name
  // must get past the refusal.
  auto local = NewHostedClient("http://localhost:1", "n", "secret")->GetFile(ctx_, "network.json");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().text().find("refusing"), std::string::npos) << local.error().text();
}

TEST_F(HostedClientTest, AddressBookReadsTheMembershipAndTheKeeperDefault) {
  auto c = Client();
  // Nothing is known of the default until an address book has been read. A network without files
  // is a successful answer with network_found false, not ErrNotFound.
  EXPECT_FALSE(c->KeeperRelayDefault().known);
  auto empty = c->AddressBook(ctx_);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_FALSE(empty->network_found);

  svc_.PutFile(net_.network_id, "network.json", "net");
  svc_.PutFile(net_.network_id, "devices/a.json", "a");
  svc_.PutFile(net_.network_id, "devices/b.json", "b");
  // The unset case comes last to show that an earlier answer does not stick: known goes back to
  // false. Since on is false for both "off" and "unset", known is what tells them apart.
  for (std::optional<bool> d :
       {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    svc_.SetRelayDefault(net_.network_id, d);
    auto book = c->AddressBook(ctx_);
    ASSERT_TRUE(book) << book.error().text();
    EXPECT_TRUE(book->network_found);
    EXPECT_EQ(book->network, "net");
    EXPECT_EQ(book->network_sha, FakeHosted::SHA("net"));
    ASSERT_EQ(book->devices.size(), 2u);
    EXPECT_EQ(book->devices[1].path, "devices/b.json");
    EXPECT_EQ(book->devices[1].data, "b");
    auto k = c->KeeperRelayDefault();
    EXPECT_EQ(k.known, d.has_value());
    EXPECT_EQ(k.on, d.value_or(false));
  }

  // The address book vouches for every device file it carried: reads of
  // them make no request; network.json is always fetched.
  svc_.ClearRequests();
  EXPECT_EQ(c->GetFile(ctx_, "devices/a.json")->data, "a");
  EXPECT_TRUE(svc_.Requests().empty());
  EXPECT_EQ(c->GetFile(ctx_, "network.json")->data, "net");
  EXPECT_EQ(svc_.Requests().size(), 1u);

  // A device file the next answer leaves out leaves the cache.
  svc_.RemoveFile(net_.network_id, "devices/a.json");
  ASSERT_TRUE(c->AddressBook(ctx_));
  svc_.ClearRequests();
  // One request shows that the miss went to the service and that its answer, not a remembered one,
  // gave ErrNotFound.
  EXPECT_TRUE(base::Is(c->GetFile(ctx_, "devices/a.json").error(), ErrNotFound));
  EXPECT_EQ(svc_.Requests().size(), 1u);
}

TEST_F(HostedClientTest, AWorkerWithoutTheMembershipRouteIsLeftAloneForADay) {
  base::ManualClock clock;
  HostedSettings s;
  // The settings keep a bare pointer to the clock, so it is declared before the clients and
  // outlives them.
  s.clock = &clock;
  auto c = Client(s);
  svc_.SetMembershipRoute(false);
  auto first = c->AddressBook(ctx_);
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrNotFound));
  // The error matches both sentinels: callers that know just ErrNotFound still work, and the
  // narrower one tells a missing route from a missing network.
  EXPECT_TRUE(base::Is(first.error(), errNoAddressBookRoute));
  EXPECT_EQ(first.error().text(), "hosted: GET " + Route("membership") +
                                      ": the worker predates the address-book route: not found");
  clock.Advance(base::hours(23));
  auto quiet = c->AddressBook(ctx_);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(base::Is(quiet.error(), ErrNotFound));
  EXPECT_EQ(svc_.CountRequests("GET", "/membership"), 1) << "no request within 24 h";

  svc_.SetMembershipRoute(true);
  // 23 hours plus 1 makes exactly 24, and the client asks again at that moment, so the silence
  // ends at the boundary and not after it.
  clock.Advance(base::hours(1));
  EXPECT_TRUE(c->AddressBook(ctx_));
  EXPECT_EQ(svc_.CountRequests("GET", "/membership"), 2);

  // "no-such-network" is an ordinary not-found: no silence.
  auto gone = NewHostedClient(svc_.URL(), "net-missing", "c", std::nullopt, s);
  // Each of the two calls must reach the service, taking the count from 2 to 4. A silence begun by
  // the first would leave it at 3.
  EXPECT_TRUE(base::Is(gone->AddressBook(ctx_).error(), ErrNotFound));
  EXPECT_FALSE(base::Is(gone->AddressBook(ctx_).error(), errNoAddressBookRoute));
  EXPECT_EQ(svc_.CountRequests("GET", "/membership"), 4);
}

TEST_F(HostedClientTest, WritesAndListingsDecideWhatTheCacheServes) {
  auto c = Client();
  auto v1 = c->PutFile(ctx_, "devices/a.json", "one", "", "m");
  ASSERT_TRUE(v1);
  svc_.ClearRequests();
  ASSERT_TRUE(c->GetFile(ctx_, "devices/a.json"));
  EXPECT_EQ(svc_.Requests().size(), 1u) << "a write alone vouches for nothing";
  // The listing names the version that the client already holds, and this match is what lets the
  // next read be served without a request.
  ASSERT_TRUE(c->ListDir(ctx_, "devices"));
  svc_.ClearRequests();
  EXPECT_EQ(c->GetFile(ctx_, "devices/a.json")->data, "one");
  EXPECT_TRUE(svc_.Requests().empty()) << "listed at the version held";

  // Changed behind the client's back: the next listing vouches the new
  // version, and the old body is never served.
  svc_.PutFile(net_.network_id, "devices/a.json", "two");
  ASSERT_TRUE(c->ListDir(ctx_, "devices"));
  EXPECT_EQ(c->GetFile(ctx_, "devices/a.json")->data, "two");

  // A failed write forgets the path.
  svc_.FailNext(503, "busy");
  EXPECT_FALSE(c->PutFile(ctx_, "devices/a.json", "three", FakeHosted::SHA("two"), "m"));
  svc_.ClearRequests();
  EXPECT_EQ(c->GetFile(ctx_, "devices/a.json")->data, "two");
  EXPECT_EQ(svc_.Requests().size(), 1u);
}

TEST_F(HostedClientTest, StatusMirrorInvitesLeavesAndEnrolment) {
  auto c = Client();
  EXPECT_EQ(c->PutStatus(ctx_, "", "{}").error().text(),
            "hosted: PUT status: a status doc is addressed to a device");
  // Two quotes plus 32766 letters make a JSON string of exactly 32768 bytes, the largest doc
  // allowed. The space added below keeps it valid JSON but makes it 32769 bytes, which is refused
  // without a request.
  std::string doc = "\"" + std::string(kMaxStatusBytes - 2, 'x') + "\"";
  ASSERT_TRUE(c->PutStatus(ctx_, "dev-a", doc));
  EXPECT_EQ(svc_.Status(net_.network_id, "dev-a"), doc);
  svc_.ClearRequests();
  auto big = c->PutStatus(ctx_, "dev-a", doc + " ");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(),
            "hosted: PUT status/dev-a: the doc is 32769 bytes, over the "
            "32768-byte cap");
  EXPECT_TRUE(svc_.Requests().empty());
  auto fleet = c->FleetStatus(ctx_);
  ASSERT_TRUE(fleet) << fleet.error().text();
  EXPECT_NE(fleet->find("dev-a"), std::string::npos);

  EXPECT_EQ(c->LeaveGroupNetwork(ctx_, "", true).error().text(),
            "hosted: POST group-leave: a leave is said by a device");
  ASSERT_TRUE(c->LeaveGroupNetwork(ctx_, "dev-a", true));
  // One entry is expected, because the leave with an empty device id was refused before it was
  // sent.
  EXPECT_EQ(svc_.Leaves(net_.network_id),
            (std::vector<std::pair<std::string, bool>>{{"dev-a", true}}));

  auto invite = c->MintInvite(ctx_);
  ASSERT_TRUE(invite) << invite.error().text();
  // Seven days are 604800000 ms, so the expected value is 1767830400000. A client that took the
  // number for seconds would fail here.
  EXPECT_EQ(invite->expires_at.time_since_epoch(),
            std::chrono::milliseconds(1767225600000 + 7 * 24 * 3600 * 1000LL));
  auto cred = EnrollWithInvite(ctx_, svc_.URL(), net_.network_id, invite->invite, "dev-b");
  ASSERT_TRUE(cred) << cred.error().text();
  auto as_b = NewHostedClient(svc_.URL(), net_.network_id, *cred);
  EXPECT_TRUE(as_b->RepoExists(ctx_));
  // The invite was spent on dev-b, so a second use fails. The text stops at the reason, without
  // the ": denied" that a 403 gets from the client's own calls.
  auto reused = EnrollWithInvite(ctx_, svc_.URL(), net_.network_id, invite->invite, "dev-c");
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().text(), "hosted: POST " + Route("enroll") + ": 403 bad-invite")
      << "no sentinel here";

  auto founded = FoundHostedNetwork(ctx_, svc_.URL());
  ASSERT_TRUE(founded) << founded.error().text();
  EXPECT_FALSE(founded->network_id.empty());
  // The last request is the founding one, sent without an Authorization header.
  EXPECT_EQ(svc_.Requests().back().header.Get("Authorization"), "");

  // The setting stays on for the rest of the test. The group enrolment below passes no receipt and
  // still succeeds, so the demand falls on account enrolment.
  svc_.SetRequireSignInReceipt(true);
  auto no_receipt = EnrollForAccount(ctx_, svc_.URL(), svc_.account_token(), "dev-c", "key", "");
  ASSERT_FALSE(no_receipt);
  EXPECT_TRUE(base::Is(no_receipt.error(), ErrSignInReceiptRequired));
  auto account = EnrollForAccount(ctx_, svc_.URL(), svc_.account_token(), "dev-c", "", "r");
  ASSERT_TRUE(account) << account.error().text();
  // The exact body shows that an empty fifth argument is left out altogether, not sent as an empty
  // string.
  EXPECT_EQ(svc_.Requests().back().body, R"({"device_id":"dev-c","signin_receipt":"r"})");
  auto group = EnrollForGroup(ctx_, svc_.URL(), svc_.account_token(), "dev-d", "conv-1");
  ASSERT_TRUE(group) << group.error().text();
  EXPECT_EQ(svc_.NetworkOfConversation("conv-1"), group->network_id);
  auto denied = EnrollForGroup(ctx_, svc_.URL(), "wrong", "dev-d", "conv-1");
  ASSERT_FALSE(denied);
  EXPECT_FALSE(base::Is(denied.error(), ErrDenied)) << "enrolment errors carry no sentinel";
}

}  // namespace
}  // namespace hosted
