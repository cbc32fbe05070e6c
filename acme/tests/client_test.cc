// The client against pebble: accounts, refused nonces, orders and the
// server's problem documents.
#include "acme/client.h"

#include <gtest/gtest.h>

#include "testing/pebble.h"

namespace acme {
namespace {

http::Client Trusting(const std::string& pem) {
  http::TransportConfig tc;
  tc.tls_config.trust_pem = pem;
  return http::Client(http::Transport::New(tc), base::seconds(30));
}

TEST(PebbleClient, RegistersOnceAndOrdersThroughRefusedNonces) {
  // Half of the nonces are refused: every request must survive badNonce.
  pebbletest::Pebble ca({.nonce_reject = 50});
  if (ca.Error()) GTEST_SKIP() << "no pebble: " << ca.Error().text();
  auto key = Key::Generate();
  ASSERT_TRUE(key);
  Client c({.directory_url = ca.DirectoryURL(),
            .key = *key,
            .http = Trusting(ca.TrustPEM()),
            .bad_nonce_retries = 12});
  base::Context ctx;
  auto st = c.Register(ctx, true);
  ASSERT_TRUE(st) << st.error().text();
  const std::string account = c.AccountURL();
  EXPECT_FALSE(account.empty());

  // The same key again: the same account, reported as existing.
  Client again({.directory_url = ca.DirectoryURL(),
                .key = *key,
                .http = Trusting(ca.TrustPEM()),
                .bad_nonce_retries = 12});
  st = again.Register(ctx, true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrAccountExists)) << st.error().text();
  EXPECT_EQ(again.AccountURL(), account);

  auto order = c.AuthorizeOrder(ctx, {{"dns", "n1.links.example"}});
  ASSERT_TRUE(order) << order.error().text();
  EXPECT_EQ(order->status, "pending");
  ASSERT_EQ(order->authz_urls.size(), 1u);
  auto authz = c.GetAuthorization(ctx, order->authz_urls[0]);
  ASSERT_TRUE(authz) << authz.error().text();
  EXPECT_EQ(authz->identifier.value, "n1.links.example");
  const Challenge* dns01 = nullptr;
  for (const auto& ch : authz->challenges) {
    if (ch.type == "dns-01") dns01 = &ch;
  }
  ASSERT_NE(dns01, nullptr);
  auto record = c.DNS01ChallengeRecord(dns01->token);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 43u);

  // A name the CA refuses comes back as its problem document.
  auto bad = c.AuthorizeOrder(ctx, {{"dns", "not a name"}});
  ASSERT_FALSE(bad);
  const Problem* p = base::As<Problem>(bad.error());
  ASSERT_NE(p, nullptr) << bad.error().text();
  EXPECT_TRUE(p->type.starts_with("urn:ietf:params:acme:error:")) << p->type;
  EXPECT_TRUE(bad.error().text().starts_with("acme: 400 urn:ietf:params:acme:error:"))
      << bad.error().text();
}

}  // namespace
}  // namespace acme
