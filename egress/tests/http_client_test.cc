// The control plane's HTTP client: a pool per client, the proxy choice of
// the environment and CONNECT tunnels through a proxy on loopback.
#include "egress/http_client.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/sync.h"
#include "http/body.h"
#include "netio/kernel.h"
#include "testing/fake_github.h"

namespace egress {
namespace {

// GET url with the fake's token; the status, or -1 with the error in err.
int Get(http::Client& client, const std::string& url, bool* reused = nullptr,
        base::Error* err = nullptr) {
  auto req = http::NewRequest("GET", url);
  // A URL that does not parse also gives -1 but leaves err untouched; only a failed request fills
  // it.
  if (!req) return -1;
  req->header.Set("Authorization", "Bearer test-token");
  // The callback learns whether the request got a connection from the pool. The caller's flag is
  // written only when the callback runs, so it keeps its old value if no connection was obtained.
  base::Context ctx = http::WithClientTrace(base::Context(), http::ClientTrace{[reused](bool r) {
                                                                                 if (reused)
                                                                                   *reused = r;
                                                                               },
                                                                               nullptr});
  // The body is read to its end and closed below, which lets the connection go back to the pool
  // for the next request.
  auto res = client.Do(ctx, *req);
  if (!res) {
    if (err) *err = res.error();
    return -1;
  }
  (void)http::ReadAll(*res->body);
  (void)res->body->Close();
  return res->status_code;
}

TEST(DefaultHTTPClientTest, EveryClientHasAPoolOfItsOwn) {
  githubtest::FakeGitHub gh;
  http::Client a = DefaultHTTPClient();
  http::Client b = DefaultHTTPClient();
  // Starts as true so that the first EXPECT_FALSE also proves the callback ran.
  bool reused = true;
  ASSERT_EQ(Get(a, gh.URL() + "/user", &reused), 200);
  EXPECT_FALSE(reused);
  ASSERT_EQ(Get(a, gh.URL() + "/user", &reused), 200);
  EXPECT_TRUE(reused);
  ASSERT_EQ(Get(b, gh.URL() + "/user", &reused), 200);
  EXPECT_FALSE(reused);
  // Three requests, two connections: one shared by both requests of a, one for b.
  EXPECT_EQ(gh.Connections(), 2u);
  EXPECT_EQ(a.timeout(), base::seconds(30));
}

TEST(ProxyConfigTest, ChoosesTheProxyOfTheEnvironment) {
  ProxyConfig cfg;
  cfg.https_proxy = "proxy.test:3128";
  cfg.no_proxy = "internal.example, .corp.example,10.0.0.0/8, [fd00::1]:8443, 192.0.2.7";
  struct Case {
    std::string url;
    std::string proxy_host;  // "" for a direct connection
  };
  const std::vector<Case> cases = {
      {"https://api.github.com/user", "proxy.test:3128"},
      {"http://api.github.com/user", ""},  // no HTTP proxy set
      {"https://localhost:8443/", ""},
      {"https://LOCALHOST/", ""},
      {"https://127.0.0.1/", ""},
      {"https://127.9.9.9:1/", ""},
      {"https://[::1]:1/", ""},
      {"https://internal.example/", ""},
      {"https://a.b.internal.example/", ""},
      {"https://notinternal.example/", "proxy.test:3128"},
      {"https://corp.example/", "proxy.test:3128"},  // ".corp.example" covers subdomains only
      {"https://x.corp.example/", ""},
      {"https://10.1.2.3/", ""},
      {"https://11.1.2.3/", "proxy.test:3128"},
      {"https://[fd00::1]:8443/", ""},
      {"https://[fd00::1]/", "proxy.test:3128"},  // the entry names port 8443
      {"https://192.0.2.7:9/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = http::ParseURL(c.url);
    ASSERT_TRUE(u);
    auto p = cfg.ProxyFor(*u);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p ? (*p)->host : "", c.proxy_host);
    // https_proxy was given as "proxy.test:3128" without a scheme, and "http" is filled in.
    if (*p) {
      EXPECT_EQ((*p)->scheme, "http");
    }
  }

  ProxyConfig all;
  all.https_proxy = "http://proxy.test";
  all.no_proxy = "*";
  auto p = all.ProxyFor(http::ParseURL("https://api.github.com/").value());
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);

  // Under CGI, HTTP_PROXY may come from a request header: refused.
  ProxyConfig cgi;
  cgi.http_proxy = "http://proxy.test";
  cgi.cgi = true;
  // The result is an error, not a direct connection; an https URL under the same setting still
  // gets its proxy.
  EXPECT_FALSE(cgi.ProxyFor(http::ParseURL("http://example.net/").value()));
  cgi.https_proxy = "http://proxy.test";
  EXPECT_TRUE(cgi.ProxyFor(http::ParseURL("https://example.net/").value()));
}

// A CONNECT proxy on loopback: tunnels every "CONNECT <host>:<port>" to
// 127.0.0.1:<port>, or answers with a fixed refusal.
class LoopbackProxy {
 public:
  explicit LoopbackProxy(std::string refusal = "") : refusal_(std::move(refusal)) {
    listener_ = netio::Listen("tcp", "127.0.0.1:0").value();
    // The listener must exist before this task starts, since AcceptLoop uses it at once.
    tasks_.Go("test-proxy", [this] { AcceptLoop(); });
  }
  // The order matters: closing the listener ends AcceptLoop, closing the connections wakes tunnels
  // blocked in Read, and only then can the wait for the tasks finish.
  ~LoopbackProxy() {
    (void)listener_->Close();
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) (void)c->Close();
    }
    // Runs after mu_ is released, because a tunnel may still need the lock to record a connection
    // and would otherwise never end.
    tasks_.Wait();
  }
  std::string Addr() const { return listener_->LocalAddr().String(); }
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      {
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
      }
      tasks_.Go("test-proxy-conn", [this, c = *c] { Tunnel(c); });
    }
  }

  void Tunnel(std::shared_ptr<netio::Conn> client) {
    std::string head;
    char ch;
    // Reads one byte at a time so as not to run past the blank line; what follows belongs to the
    // tunnel and is left for Copy.
    while (!head.ends_with("\r\n\r\n")) {
      auto n = client->Read(&ch, 1);
      if (!n || *n == 0) return;
      head.push_back(ch);
    }
    {
      std::lock_guard lk(mu_);
      // Recorded before the refusal and the dial, so Heads() also counts requests that got no
      // tunnel.
      heads_.push_back(head);
    }
    if (!refusal_.empty()) {
      (void)client->Write("HTTP/1.1 " + refusal_ + "\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    auto up =
        netio::Dial(base::Context(), "tcp", "127.0.0.1:" + target.substr(target.rfind(':') + 1));
    if (!up) return;
    {
      std::lock_guard lk(mu_);
      conns_.push_back(*up);
    }
    (void)client->Write("HTTP/1.1 200 Connection established\r\n\r\n");
    // Each direction needs its own thread, since Copy blocks in Read. This one holds references to
    // locals, so it must be joined before Tunnel returns; closing the upstream connection first
    // ends its Read.
    std::thread back([&] { Copy(*up, client); });
    Copy(client, *up);
    (void)(*up)->Close();
    back.join();
  }

  static void Copy(const std::shared_ptr<netio::Conn>& from,
                   const std::shared_ptr<netio::Conn>& to) {
    char buf[16 * 1024];
    for (;;) {
      auto n = from->Read(buf, sizeof buf);
      // End of stream, a read error and a failed write all stop the loop. The half-close then
      // passes the end on while the other direction may still be sending.
      if (!n || *n == 0 || !to->Write(buf, *n)) break;
    }
    (void)netio::HalfClose(to);
  }

  // Never changes once constructed, so the tunnels read it without mu_.
  const std::string refusal_;
  std::shared_ptr<netio::Listener> listener_;
  std::mutex mu_;  // guards heads_ and conns_
  std::vector<std::string> heads_;
  std::vector<std::shared_ptr<netio::Conn>> conns_;
  base::TaskGroup tasks_;
};

TEST(DefaultHTTPClientTest, TunnelsThroughTheProxy) {
  githubtest::FakeGitHub gh;
  LoopbackProxy proxy;
  HTTPClientConfig cfg;
  cfg.proxy = ProxyConfig{};
  // %3A is an escaped colon, so the password is "pa:ss" and the header expected below encodes
  // "user:pa:ss".
  cfg.proxy->http_proxy = "http://user:pa%3Ass@" + proxy.Addr();
  http::Client client = NewHTTPClient(cfg);

  const std::string port = gh.Addr().substr(gh.Addr().rfind(':') + 1);
  base::Error err;
  ASSERT_EQ(Get(client, "http://github.test:" + port + "/user", nullptr, &err), 200) << err.text();
  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0], fmt::format("CONNECT github.test:{0} HTTP/1.1\r\nHost: github.test:{0}\r\n"
                                  "Proxy-Authorization: Basic {1}\r\n\r\n",
                                  port, base::Base64Encode("user:pa:ss")));
  ASSERT_EQ(gh.Requests().size(), 1u);
  // The plain path, not a full URL, shows that an http request too went inside the tunnel.
  EXPECT_EQ(gh.Requests()[0].target, "/user");

  // Loopback destinations go direct.
  ASSERT_EQ(Get(client, gh.URL() + "/user", nullptr, &err), 200) << err.text();
  // Still 1: the second request did not reach the proxy.
  EXPECT_EQ(proxy.Heads().size(), 1u);
}

TEST(DefaultHTTPClientTest, AProxyRefusalNamesNoCredentials) {
  LoopbackProxy proxy("407 Proxy Authentication Required");
  HTTPClientConfig cfg;
  cfg.proxy = ProxyConfig{};
  cfg.proxy->https_proxy = "http://user:hunter2@" + proxy.Addr();
  http::Client client = NewHTTPClient(cfg);
  base::Error err;
  // The refusal comes before any tunnel exists, so no TLS server is needed behind the https URL.
  ASSERT_EQ(Get(client, "https://github.test/user", nullptr, &err), -1);
  EXPECT_EQ(err.text(),
            "Get \"https://github.test/user\": proxyconnect tcp: the proxy answered CONNECT with "
            "\"407 Proxy Authentication Required\"");
  EXPECT_EQ(err.text().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace egress
