// The disk keep's rules one by one: which codings a request accepts, what
// its key is made of, which answers may be stored.
#include <gtest/gtest.h>

#include "frontdoor/keep.h"
#include "frontdoor/tests/mem_writer.h"

namespace frontdoor::test {
namespace {

// AcceptsCoding compares whole items of the comma-separated list without regard to case, so brotli
// is not br. A q of zero in any spelling, or one that is no number, refuses the coding, while
// other parameters such as level are ignored.
TEST(KeepRulesTest, AcceptedCodings) {
  struct Case {
    const char* accept;
    const char* coding;
    bool want;
  };
  const Case cases[] = {
      {"gzip, deflate, br", "br", true},
      {"BR;q=0.5", "br", true},
      {"br;q=0", "br", false},
      {"br; q=0.000", "br", false},
      {"br;q=x", "br", false},
      {"br ; level=3", "br", true},
      {"*", "br", false},  // no special meaning
      {"gzip;q=1, br;q=0", "gzip", true},
      {"brotli", "br", false},
      {"", "gzip", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptsCoding(Fields({{"Accept-Encoding", c.accept}}), c.coding), c.want)
        << c.accept << " / " << c.coding;
  }
}

TEST(KeepRulesTest, TheKeyFollowsHostURICodingOriginAndTheBrCookie) {
  const std::string base = KeepKey(Get("link.test:3738", "/a.js?v=1"));
  // The key is the stem of an entry's file names, so its length stays the same whatever the URI's
  // length.
  EXPECT_EQ(base.size(), 64u);
  // A header that does not decide the answer must leave the key alone, or browsers would not share
  // entries. The browser cookie with an empty value counts like no cookie here.
  EXPECT_EQ(base, KeepKey(Get("link.test:3738", "/a.js?v=1", Fields({{"User-Agent", "x"}}))));
  EXPECT_EQ(base,
            KeepKey(Get("link.test:3738", "/a.js?v=1", Fields({{"Cookie", "zelt-takes-br="}}))));
  // Each of these differs from the base request in one thing only: port, query, accepted coding,
  // origin or the cookie's value. A clash would serve one request's answer to another.
  for (const std::string& other : {
           KeepKey(Get("link.test:443", "/a.js?v=1")),
           KeepKey(Get("link.test:3738", "/a.js?v=2")),
           KeepKey(Get("link.test:3738", "/a.js?v=1", Fields({{"Accept-Encoding", "gzip"}}))),
           KeepKey(Get("link.test:3738", "/a.js?v=1", Fields({{"Origin", "https://x"}}))),
           KeepKey(Get("link.test:3738", "/a.js?v=1", Fields({{"Cookie", "zelt-takes-br=1"}}))),
       }) {
    EXPECT_NE(base, other);
  }
  // With the cookie's value the browser's agent counts too.
  auto with = [](const char* ua) {
    // The cookie stands second in its header, after a=b, so it has to be found anywhere in the
    // list.
    return KeepKey(Get("link.test:3738", "/a.js",
                       Fields({{"Cookie", "a=b; zelt-takes-br=1"}, {"User-Agent", ua}})));
  };
  EXPECT_NE(with("one"), with("two"));
}

TEST(KeepRulesTest, WhatMayBeStored) {
  const char* kImmutable = "public, max-age=31536000, immutable";
  struct Case {
    const char* name;
    int status;
    http::Header answer;
    http::Header request;
    bool want;
  };
  // Most rows start from a storable answer and change one thing. Directives count in either case
  // and across repeated headers. When the request has an Authorization or Cookie header, the
  // answer must also say public, because the entry may later go to someone else.
  const Case cases[] = {
      {"immutable", 200, Fields({{"Cache-Control", kImmutable}}), {}, true},
      {"not 200", 203, Fields({{"Cache-Control", kImmutable}}), {}, false},
      {"set-cookie",
       200,
       Fields({{"Cache-Control", kImmutable}, {"Set-Cookie", "a=b"}}),
       {},
       false},
      {"range",
       200,
       Fields({{"Cache-Control", kImmutable}, {"Content-Range", "bytes 0-1/2"}}),
       {},
       false},
      {"not immutable", 200, Fields({{"Cache-Control", "max-age=60"}}), {}, false},
      {"private", 200, Fields({{"Cache-Control", "private, immutable"}}), {}, false},
      {"no-store",
       200,
       Fields({{"Cache-Control", "immutable"}, {"Cache-Control", "No-Store"}}),
       {},
       false},
      {"vary coding and origin",
       200,
       Fields({{"Cache-Control", kImmutable}, {"Vary", "Accept-Encoding, , Origin"}}),
       {},
       true},
      {"vary cookie", 200, Fields({{"Cache-Control", kImmutable}, {"Vary", "Cookie"}}), {}, false},
      {"signed in, public", 200, Fields({{"Cache-Control", kImmutable}}),
       Fields({{"Authorization", "Bearer t"}}), true},
      {"signed in, not public", 200, Fields({{"Cache-Control", "max-age=9, immutable"}}),
       Fields({{"Authorization", "Bearer t"}}), false},
      {"cookie, not public", 200, Fields({{"Cache-Control", "immutable"}}),
       Fields({{"Cookie", "session=1"}}), false},
      {"cookie, public in another value", 200,
       Fields({{"Cache-Control", "immutable"}, {"Cache-Control", "Public"}}),
       Fields({{"Cookie", "session=1"}}), true},
      {"no cookie, not public", 200, Fields({{"Cache-Control", "immutable"}}), {}, true},
  };
  for (const Case& c : cases) {
    http::Request r = Get("link.test", "/a.js", c.request);
    EXPECT_EQ(KeepStorable(c.status, c.answer, r), c.want) << c.name;
  }
}

TEST(KeepRulesTest, WhichRequestsUseTheKeep) {
  EXPECT_TRUE(KeepUsable(Get("h", "/a.js")));
  EXPECT_FALSE(KeepUsable(Get("h", "/api/a.js")));
  // The excluded prefix ends in a slash: /api/a.js bypasses the keep, but a file whose name merely
  // begins with api does not.
  EXPECT_TRUE(KeepUsable(Get("h", "/apikey.js")));
  EXPECT_FALSE(KeepUsable(Get("h", "/a.js", Fields({{"Range", "bytes=0-1"}}))));
  EXPECT_FALSE(KeepUsable(Get("h", "/a.js", Fields({{"Upgrade", "websocket"}}))));
  // The helper builds a GET, so the method is changed afterwards. HEAD is refused although path
  // and headers are the same as in the first check.
  http::Request head = Get("h", "/a.js");
  head.method = "HEAD";
  EXPECT_FALSE(KeepUsable(head));
}

}  // namespace
}  // namespace frontdoor::test
