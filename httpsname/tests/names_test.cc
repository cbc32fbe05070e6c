// The link's URL, the link door's loopback address and Material's JSON.
#include <gtest/gtest.h>

#include "httpsname/material.h"
#include "httpsname/names.h"

namespace httpsname {
namespace {

TEST(Names, URLAndLoopbackAddr) {
  // No name gives no link, rather than a URL with an empty host.
  EXPECT_EQ(URL(""), "");
  EXPECT_EQ(URL("n1.links.example"), "https://n1.links.example:3738/");
  // An IPv6 address contains colons, so it needs brackets to set it apart from the port.
  EXPECT_EQ(URL("fd7a::1"), "https://[fd7a::1]:3738/");

  struct Case {
    std::string link, want;
  } cases[] = {
      {"", ""},
      {"https://n1.links.example/", "127.0.0.1:443"},
      {URL("n1.links.example"), "127.0.0.1:3738"},
      {"https://[fd7a::1]:8443/x", "127.0.0.1:8443"},
      {"not a link", ""},
      {"https:///path", ""},
  };
  // Only the port of the link survives, with 443 when an https link names none. Text without a
  // host gives an empty address.
  for (const auto& c : cases) EXPECT_EQ(LoopbackAddr(c.link), c.want) << c.link;
}

TEST(Names, MaterialKeepsItsKeysAndRefusesAnIncompleteOne) {
  Material m{"n1.links.example", "CERT", "KEY"};
  std::string json = EncodeMaterial(m);
  // The keys come out in alphabetical order, not in the order of the struct.
  EXPECT_EQ(json, R"({"cert_pem":"CERT","key_pem":"KEY","name":"n1.links.example"})");
  auto back = DecodeMaterial(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  auto partial = DecodeMaterial(R"({"name":"n","cert_pem":"SECRET-ISH"})");
  ASSERT_FALSE(partial);
  // The error names the missing field and quotes none of the input.
  EXPECT_EQ(partial.error().text(), "httpsname: material has no text key_pem");
  // Valid JSON, but not an object.
  EXPECT_FALSE(DecodeMaterial("[1]"));
}

}  // namespace
}  // namespace httpsname
