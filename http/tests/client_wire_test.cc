// The client transport against scripted far sides on in-memory pipes:
// answers split into single bytes, informational answers, heads with too
// many fields, and the far side's text in error texts.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/tests/pipe_conn.h"

namespace http {
namespace {

// A far side on a pipe: for each connection the transport dials, it reads
// one request head, writes its answer and closes.
class ScriptedPeer {
 public:
  // client_reads: most bytes each of the client's reads takes (0: any).
  explicit ScriptedPeer(std::string answer, size_t client_reads = 0)
      : answer_(std::move(answer)), client_reads_(client_reads) {}
  ~ScriptedPeer() {
    for (auto& t : threads_) t.join();
  }

  std::shared_ptr<Transport> NewTransport() {
    TransportConfig cfg;
    cfg.dial = [this](const base::Context&, std::string_view,
                      std::string_view) -> base::Result<std::shared_ptr<netio::Conn>> {
      auto [client, server] = testing::Pipe();
      client->LimitReads(client_reads_);
      std::lock_guard lk(mu_);
      threads_.emplace_back([server = server, answer = answer_] {
        std::string got;
        char b[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          auto n = server->Read(b, sizeof b);
          if (!n || *n == 0) return;
          got.append(b, *n);
        }
        (void)server->Write(answer);
        (void)server->Close();
      });
      return std::shared_ptr<netio::Conn>(client);
    };
    return Transport::New(std::move(cfg));
  }

 private:
  std::string answer_;
  size_t client_reads_;
  std::mutex mu_;  // guards threads_
  std::vector<std::thread> threads_;
};

// The body of a GET to the peer, or the error's text.
std::string Fetch(ScriptedPeer& peer, Header header = {}) {
  Client c(peer.NewTransport());
  auto req = *NewRequest("GET", "http://peer/");
  req.header = std::move(header);
  auto res = c.Do(base::Context(), req);
  if (!res) return "error: " + res.error().text();
  auto body = ReadAll(*res->body);
  (void)res->body->Close();
  return body ? "body: " + *body : "body error: " + body.error().text();
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Answers whose segments arrive a byte at a time read as they would whole,
// the chunked ones with trailers included.
TEST(ClientWireTest, ResponsesSplitIntoSingleBytesAreRead) {
  struct Case {
    std::string answer;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n", "body: "},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\nX-U: "
       "2\r\n\r\n",
       "body: abc"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n",
       "body: abc"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "body: abc"},
  };
  for (const auto& tc : cases) {
    ScriptedPeer peer(tc.answer, 1);
    EXPECT_EQ(Fetch(peer), tc.want) << tc.answer;
  }
}

// A few informational answers are read past; a far side that sends more
// before its response fails the exchange rather than holding it.
TEST(ClientWireTest, InformationalAnswersAreSkippedUpToAFew) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  const std::string too_many =
      R"(error: Get "http://peer/": net/http: too many 1xx informational responses)";
  struct Case {
    int informational;
    std::string want;
  } cases[] = {
      {0, "body: ok"},
      {1, "body: ok"},
      {kMaxInformational, "body: ok"},
      {kMaxInformational + 1, too_many},
      {10000, too_many},
  };
  for (const auto& tc : cases) {
    ScriptedPeer peer(Repeat(early, tc.informational) + ok);
    EXPECT_EQ(Fetch(peer), tc.want) << tc.informational;
  }
}

// Every line of a response head counts against the field cap.
TEST(ClientWireTest, AResponseWithTooManyFieldsFails) {
  auto answer = [](int fields) {
    std::string h = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (int i = 1; i < fields; ++i) h += fmt::format("f{:05d}:\r\n", i);
    return h + "\r\nok";
  };
  const std::string too_large = R"(error: Get "http://peer/": http: response too large)";
  struct Case {
    int fields;
    std::string want;
  } cases[] = {
      {static_cast<int>(kDefaultMaxHeaderFields), "body: ok"},
      {static_cast<int>(kDefaultMaxHeaderFields) + 1, too_large},
      {100000, too_large},
  };
  for (const auto& tc : cases) {
    ScriptedPeer peer(answer(tc.fields));
    EXPECT_EQ(Fetch(peer), tc.want) << tc.fields;
  }
}

// A header name that cannot be sent is named in the error with its control
// bytes spelled out, as %q spells them.
TEST(ClientWireTest, ErrorTextsSpellOutControlBytes) {
  ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Header h;
  h.Add("X-Bad\nInjected: yes", "v");
  EXPECT_EQ(
      Fetch(peer, h),
      R"(error: Get "http://peer/": net/http: invalid header field name "X-Bad\nInjected: yes")");
}

}  // namespace
}  // namespace http
