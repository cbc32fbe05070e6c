// UPnP IGD against the fake device on loopback (no SSDP here: that runs in
// namespaces, see netns_test.cc).
#include <gtest/gtest.h>

#include "portmap/protocols.h"
#include "testing/fake_portmap.h"
#include "testing/http_test_server.h"

namespace portmap {
namespace {

using portmaptest::FakeIGD;

// The tests hand the device's location straight to upnpMap or findWANService, so discovery has no
// part in them.
FakeIGD::Settings NoSSDP() {
  FakeIGD::Settings s;
  s.ssdp = false;
  return s;
}

// Both connection service types must lead to the same grant. The client in the mapping request is
// this host's address on the way to the router, which on loopback is 127.0.0.1.
TEST(IGDTest, MapsThroughTheNestedServiceWithTheLocalAddress) {
  for (const char* type : {"urn:schemas-upnp-org:service:WANIPConnection:1",
                           "urn:schemas-upnp-org:service:WANPPPConnection:1"}) {
    auto s = NoSSDP();
    s.service_type = type;
    s.description_status = 404;  // still read
    FakeIGD igd("127.0.0.1", s);
    auto g = upnpMap(base::Context(), igd.Location(), 51820, kLease);
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(g->endpoint, "198.51.100.20:51820");
    EXPECT_EQ(g->lifetime, kLease);
    auto reqs = igd.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].internal_port, 51820);
    EXPECT_EQ(reqs[0].lease, 7200u);
    EXPECT_EQ(reqs[0].client, "127.0.0.1");
    // One fetch of the description, then two posts to the control URL: the external address is
    // asked for as well as the mapping, yet just one of the posts counts as a mapping request.
    EXPECT_EQ(igd.Paths(),
              (std::vector<std::string>{"/rootDesc.xml", "/ctl/IPConn", "/ctl/IPConn"}));
  }
}

TEST(IGDTest, ARouterTakingOnlyPermanentMappingsIsAskedAgainWithoutExpiry) {
  auto s = NoSSDP();
  s.only_permanent = true;
  FakeIGD igd("127.0.0.1", s);
  auto g = upnpMap(base::Context(), igd.Location(), 51820, kLease);
  ASSERT_TRUE(g) << g.error().text();
  // The grant reports the 7200 s asked for and not the 0 that was finally sent, so renewAfter
  // still gets a real lifetime and yields 3600 s.
  EXPECT_EQ(g->lifetime, kLease);
  auto reqs = igd.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].lease, 7200u);
  EXPECT_EQ(reqs[1].lease, 0u);
}

// In these cases the failure comes before any mapping is requested, which the empty request list
// proves: an endpoint that cannot be published must not leave a port open. Errors are compared by
// prefix because their tails carry details such as the location.
TEST(IGDTest, FailuresOfTheRoutersAnswers) {
  struct Case {
    std::string name;
    FakeIGD::Settings s;
    std::string want;  // the error text after "portmap: unavailable on this router: "
  };
  auto bad_ip = NoSSDP();
  bad_ip.external_ip = "";
  auto no_service = NoSSDP();
  // A WAN service, but neither WANIPConnection nor WANPPPConnection, so wanServiceIn has to pass
  // it over.
  no_service.service_type = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
  auto wrong_type = NoSSDP();
  wrong_type.control_url = "/nowhere";
  for (const auto& c : std::vector<Case>{
           {"empty external address", bad_ip, "external address \"\": "},
           {"no WAN service", no_service, "no WAN connection service at "},
           {"a 500", wrong_type, "GetExternalIPAddress answered 500"},
       }) {
    FakeIGD igd("127.0.0.1", c.s);
    auto g = upnpMap(base::Context(), igd.Location(), 51820, kLease);
    ASSERT_FALSE(g) << c.name;
    EXPECT_TRUE(base::Is(g.error(), ErrUnavailable)) << c.name;
    EXPECT_TRUE(g.error().text().starts_with("portmap: unavailable on this router: " + c.want))
        << c.name << ": " << g.error().text();
    EXPECT_TRUE(igd.Requests().empty()) << c.name;
  }
}

TEST(IGDTest, AControlURLOnAnotherHostIsNotFollowed) {
  FakeIGD elsewhere("127.0.0.2", NoSSDP());
  for (const std::string& control :
       {elsewhere.Location(), std::string("https://127.0.0.1/ctl/IPConn"),
        std::string("//127.0.0.2/ctl/IPConn")}) {
    auto s = NoSSDP();
    s.control_url = control;
    FakeIGD igd("127.0.0.1", s);
    auto g = upnpMap(base::Context(), igd.Location(), 51820, kLease);
    ASSERT_FALSE(g) << control;
    EXPECT_TRUE(base::Is(g.error(), ErrUnavailable));
    EXPECT_NE(g.error().text().find("is not on the description's host"), std::string::npos)
        << g.error().text();
  }
  // The error text alone would not show that the URL was left alone; the second device having seen
  // no request does.
  EXPECT_TRUE(elsewhere.Paths().empty());
}

// The document stays inside an unclosed deviceType, so what is left after the cut at
// kMaxDocumentBytes cannot parse and the call fails as unreadable.
TEST(IGDTest, AnEndlessDescriptionIsCutOff) {
  std::atomic<int64_t> sent{0};
  httptest::Server endless([&](http::ResponseWriter& w, http::Request&) {
    (void)w.Write("<root><device><deviceType>");
    const std::string chunk(64 * 1024, 'x');
    // Stops once the reader hangs up (or after 64 MiB).
    while (sent < (int64_t{64} << 20)) {
      if (!w.Write(chunk)) return;
      sent += static_cast<int64_t>(chunk.size());
    }
  });
  // The timeout keeps a reader without a limit from hanging the test.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), base::seconds(20));
  auto found = findWANService(ctx, endless.URL() + "/rootDesc.xml");
  cancel();
  ASSERT_FALSE(found);
  EXPECT_TRUE(base::Is(found.error(), ErrUnavailable));
  EXPECT_NE(found.error().text().find("description unreadable"), std::string::npos)
      << found.error().text();
  endless.Close();
  // The limit of 1 MiB is 16 chunks, but the server can push more into socket buffers before it
  // notices the hang-up, so the bound leaves room up to 16 MiB. A reader that took everything
  // would bring the count to 64 MiB.
  EXPECT_LT(sent.load(), int64_t{16} << 20);
}

TEST(IGDTest, TheLocalAddressTowardTheLocation) {
  auto a = localAddressToward("http://127.0.0.1:5000/rootDesc.xml");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->String(), "127.0.0.1");
  auto no_port = localAddressToward("http://127.0.0.1/rootDesc.xml");
  ASSERT_TRUE(no_port) << no_port.error().text();
  // The .invalid domain is reserved and does not resolve, so this fails on any network; the
  // resolver's own words after the prefix are not compared.
  auto name = localAddressToward("http://router.invalid/rootDesc.xml");
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().text().starts_with(
      "portmap: unavailable on this router: no route toward router.invalid: "))
      << name.error().text();
}

}  // namespace
}  // namespace portmap
