// What the client transport writes, byte for byte, over an in-memory
// connection: the request line, Host, then the length, then the header
// sorted by canonical name.
#include <gtest/gtest.h>

#include <thread>

#include "http/client.h"
#include "http/tests/pipe_conn.h"

namespace http {
namespace {

TEST(WireFormatTest, RequestHeadAsWritten) {
  auto [client, server] = testing::Pipe();
  TransportConfig cfg;
  cfg.dial = [c = client](const base::Context&, std::string_view,
                          std::string_view) -> base::Result<std::shared_ptr<netio::Conn>> {
    return std::shared_ptr<netio::Conn>(c);
  };
  auto t = Transport::New(cfg);
  std::string got;
  std::thread far([&, s = server] {
    char buf[4096];
    while (got.find("hello") == std::string::npos) {
      auto n = s->Read(buf, sizeof buf);
      if (!n || *n == 0) return;
      got.append(buf, *n);
    }
    (void)s->Write(std::string_view("HTTP/1.1 204 No Content\r\n\r\n"));
  });
  auto req = *NewRequest("POST", "http://station.example:8080/a%2Fb?x=1", "hello");
  req.header.Add("x-coravel-peer-token", "tok");
  req.header.Add("accept", "a");
  req.header.Add("Accept", "b");
  req.header.Set("User-Agent", "coravel");
  req.ctx = base::Context();
  auto res = t->RoundTrip(req);
  far.join();
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status_code, 204);
  EXPECT_EQ(got,
            "POST /a%2Fb?x=1 HTTP/1.1\r\n"
            "Host: station.example:8080\r\n"
            "User-Agent: coravel\r\n"
            "Content-Length: 5\r\n"
            "Accept: a\r\n"
            "Accept: b\r\n"
            "X-Coravel-Peer-Token: tok\r\n"
            "\r\n"
            "hello");

  // A value that would split the head is refused before anything is sent.
  auto bad = *NewRequest("GET", "http://station.example/");
  bad.header.Set("X-Evil", "a\r\nInjected: yes");
  auto r2 = t->RoundTrip(bad);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "net/http: invalid header field value for \"X-Evil\"");
}

}  // namespace
}  // namespace http
