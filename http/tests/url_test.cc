/*
 * Checks URL handling in both directions: an absolute URL is split and reassembled, request
 * targets are accepted or refused from a table, and host:port pairs and query text are converted.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(URLTest, ParsesAbsoluteURLs) {
  auto u = ParseURL("HTTP://user@[::1]:8080/a%20b/c%2Fd?x=1&y=%41#frag");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->userinfo, "user");
  EXPECT_EQ(u->host, "[::1]:8080");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8080");
  // Decoded, %2F looks like a separator, so path alone cannot rebuild the URL.
  EXPECT_EQ(u->path, "/a b/c/d");
  // The original escaping survives (a proxy forwards %2F as it came).
  EXPECT_EQ(u->EscapedPath(), "/a%20b/c%2Fd");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c%2Fd?x=1&y=%41");
  EXPECT_EQ(u->fragment, "frag");
  // Only the scheme's case differs from the input; the query's %41 stays undecoded.
  EXPECT_EQ(u->String(), "http://user@[::1]:8080/a%20b/c%2Fd?x=1&y=%41#frag");
}

TEST(URLTest, RequestTargets) {
  struct Case {
    const char* in;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/", true, "/", ""},           {"/jobs/7?x", true, "/jobs/7", "x"},
      {"/%6aobs", true, "/jobs", ""}, {"*", true, "*", ""},
      {"http://h/p", true, "/p", ""}, {"jobs", false, "", ""},
      {"/bad%zz", false, "", ""},     {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestURI(c.in);
    EXPECT_EQ(bool(u), c.ok) << c.in;
    // EXPECT_EQ does not end the test, so u is checked again before it is dereferenced.
    if (u && c.ok) {
      EXPECT_EQ(u->path, c.path) << c.in;
      EXPECT_EQ(u->raw_query, c.query) << c.in;
    }
  }
}

TEST(URLTest, HostPortAndEscaping) {
  auto hp = SplitHostPort("[::1]:80");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, "80");
  EXPECT_FALSE(SplitHostPort("example.com"));
  // The brackets keep the address's own colons apart from the port's.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  // In UTF-8 é is two bytes, C3 A9, each escaped separately.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(*QueryUnescape("a+b%26"), "a b&");
}

}  // namespace
}  // namespace http
