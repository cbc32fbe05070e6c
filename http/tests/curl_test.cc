// curl as a real client of the server and the proxy.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/sync.h"
#include "http/proxy.h"
#include "testing/http_test_server.h"
#include "testing/shell.h"

namespace http {
namespace {

// Runs a shell command line and returns what it printed (stdout and stderr).
std::string RunShell(const std::string& cmd) { return shelltest::Output(cmd + " 2>&1"); }

// One curl process fetches both URLs, since a connection can be reused only within a process. The
// verbose log that tells of the reuse goes to stderr, which RunShell folds into the output.
TEST(CurlTest, KeepAliveReusesTheConnectionForTwoURLs) {
  httptest::Server srv(
      [](ResponseWriter& w, Request& r) { (void)w.Write("path " + r.url.path + "\n"); });
  std::string out = RunShell("curl -sS -v " + srv.URL() + "/one " + srv.URL() + "/two");
  EXPECT_NE(out.find("path /one\n"), std::string::npos) << out;
  EXPECT_NE(out.find("path /two\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;

  // The switch is thrown on the running server, so the same command now has to show the opposite:
  // no reuse, and a close field in the answers.
  srv.server().SetKeepAlivesEnabled(false);
  out = RunShell("curl -sS -v " + srv.URL() + "/one " + srv.URL() + "/two");
  EXPECT_EQ(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_NE(out.find("< Connection: close"), std::string::npos) << out;
}

TEST(CurlTest, EventStreamThroughTheProxyArrivesEventByEvent) {
  base::Notifier next;
  httptest::Server back([&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    for (int i = 1; i <= 3; ++i) {
      (void)w.Write(fmt::format("data: event {}\n\n", i));
      (void)w.Flush();
      // Events 1 and 2 each wait for the reader's signal, event 3 ends the answer. A proxy that
      // held events back would let the wait run out, and the list below would come up short.
      if (i < 3 && !next.WaitFor(r.ctx, base::seconds(10))) return;
    }
  });
  auto p = NewSingleHostReverseProxy(*ParseURL(back.URL()));
  httptest::Server front(p->AsHandler());
  // popen rather than RunShell, because the lines must be read while curl still runs. Without -N
  // curl could buffer event 1 while the handler waits for it to be seen.
  FILE* f = popen(("curl -sS -N " + front.URL() + "/events").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[256];
  std::vector<std::string> events;
  while (fgets(line, sizeof line, f)) {
    std::string l(line);
    if (l.starts_with("data: ")) {
      events.push_back(l);
      // The next event is written only once curl has printed this one.
      next.Notify();
    }
  }
  EXPECT_EQ(pclose(f), 0);
  EXPECT_EQ(events,
            (std::vector<std::string>{"data: event 1\n", "data: event 2\n", "data: event 3\n"}));
}

TEST(CurlTest, UpgradeThroughTheProxy) {
  httptest::Server back([](ResponseWriter& w, Request& r) {
    // A proxy that dropped the Upgrade field would end up here, and curl would see a 400 instead
    // of the 101.
    if (!EqualFold(r.header.Get("Upgrade"), "echo")) {
      w.WriteHeader(400);
      return;
    }
    // From here the handler writes raw bytes, status line included. Head and first protocol bytes
    // go out in one write, so the proxy may read both together and must still pass the latter on.
    auto h = w.Hijack();
    if (!h) return;
    (void)h->conn->Write(std::string_view(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"
        "bytes of the upgraded protocol\n"));
    (void)h->conn->Close();
  });
  auto p = NewSingleHostReverseProxy(*ParseURL(back.URL()));
  httptest::Server front(p->AsHandler());
  std::string out =
      RunShell("curl -sS -i -H 'Connection: Upgrade' -H 'Upgrade: echo' " + front.URL() + "/up");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << out;
  EXPECT_NE(out.find("Upgrade: echo\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bytes of the upgraded protocol\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace http
