// Failed answers byte for byte, and when a request counts as sent.
#include "upstream/outcome.h"

#include <gtest/gtest.h>

#include "netio/kernel.h"
#include "upstream/tests/station.h"

namespace upstream {
namespace {

// Sends one request over a fresh connection and returns the whole answer
// with its Date header's value blanked.
std::string RawExchange(const std::string& addr, std::string_view request) {
  // Every request passed in must carry "Connection: close", because the loop below reads until the
  // peer closes and does not look at Content-Length.
  auto c = netio::Dial(base::Context(), "tcp", addr);
  if (!c) return "dial failed";
  (void)(*c)->Write(request);
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  size_t d = out.find("\r\nDate: ");
  // The 8 is the length of the CRLF plus "Date: ", so the replacement starts at the value. The
  // search for the closing CRLF starts at d + 2 to step over the one that was just matched.
  if (d != std::string::npos) out.replace(d + 8, out.find("\r\n", d + 2) - d - 8, "<date>");
  return out;
}

TEST(OutcomeTest, NotSentWhenNothingReachedTheBackend) {
  // Binding port 0 yields a free port, and closing the listener at once makes a dial to it fail
  // with connection refused, before any byte of the request can be written.
  auto refused = netio::Listen("tcp", "127.0.0.1:0");
  std::string target = (*refused)->LocalAddr().String();
  (void)(*refused)->Close();  // nothing listens there now
  auto proxy = testing::StationProxy(target, nullptr);
  httptest::Server front(proxy->AsHandler());
  std::string err = fmt::format("dial tcp {}: connect: connection refused", target);
  // The address appears twice in the body: once from the proxy's own text and once inside the dial
  // error.
  std::string body = fmt::format("cannot reach this station's Wendle on {}: {}\n", target, err);
  // The header name is expected as X-Zelt, the canonical spelling on the wire, although the
  // constant is written X-ZELT. Content-Length is taken from the expected body, since the port
  // number changes its length from run to run.
  EXPECT_EQ(RawExchange(front.Addr(), "GET /x HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n"),
            fmt::format("HTTP/1.1 502 Bad Gateway\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n"
                        "X-Zelt-Upstream-Outcome: not-sent\r\n"
                        "Connection: close\r\n"
                        "Date: <date>\r\n"
                        "Content-Length: {}\r\n\r\n{}",
                        body.size(), body));
}

TEST(OutcomeTest, UnknownOnceTheHeadWentOut) {
  // A backend that reads the request and hangs up without answering.
  httptest::Server back([](http::ResponseWriter& w, http::Request&) {
    // Hijack takes the connection away from the server, so closing it sends no response at all and
    // the proxy sees a bare EOF.
    auto h = w.Hijack();
    if (h) (void)h->conn->Close();
  });
  auto proxy = testing::StationProxy(back.Addr(), nullptr);
  httptest::Server front(proxy->AsHandler());
  std::string body = fmt::format(
      "this station's Wendle on {} took the request, but its answer broke off (EOF); it may have "
      "been done\n",
      back.Addr());
  EXPECT_EQ(RawExchange(
                front.Addr(),
                "POST /x HTTP/1.1\r\nHost: s\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"),
            fmt::format("HTTP/1.1 502 Bad Gateway\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n"
                        "X-Zelt-Upstream-Outcome: unknown\r\n"
                        "Connection: close\r\n"
                        "Date: <date>\r\n"
                        "Content-Length: {}\r\n\r\n{}",
                        body.size(), body));
}

TEST(OutcomeTest, SentCountsAsSentUnlessWatchedAndUnwritten) {
  EXPECT_TRUE(Sent(nullptr));
  // A request without a flag counts as sent, because "not-sent" is a promise that the far side did
  // nothing and needs proof.
  http::Request plain;
  EXPECT_TRUE(Sent(&plain));
  EXPECT_EQ(Outcome(&plain), "unknown");
  http::Request watched;
  Watch(watched);
  EXPECT_FALSE(Sent(&watched));
  EXPECT_EQ(Outcome(&watched), "not-sent");
  auto trace = http::ContextClientTrace(watched.ctx);
  // No transport runs here, so the test calls the hook itself, as a client would just before
  // writing the head.
  ASSERT_TRUE(trace && trace->writing_head);
  trace->writing_head();
  EXPECT_TRUE(Sent(&watched));
  // A second Watch gives a fresh flag.
  Watch(watched);
  // The first flag is still true, but the lookup finds the newer value in the context, so a
  // request can be marked again before another try.
  EXPECT_FALSE(Sent(&watched));
}

}  // namespace
}  // namespace upstream
