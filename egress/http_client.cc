// The control plane's HTTP client: transport settings, the proxy choice
// from the environment and CONNECT tunnels through a proxy.
#include "egress/http_client.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/ip.h"
#include "egress/dial_paths.h"
#include "netio/conn.h"

namespace egress {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A variable that is set but empty counts as unset for the upper-case name, so HTTP_PROXY="" with
// http_proxy filled in gives the lower-case value.
std::string EnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return "";
}

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// Whether a NO_PROXY list lets host:port (host lower case, without
// brackets) bypass the proxy.
bool Bypassed(std::string_view no_proxy, const std::string& host, const std::string& port) {
  // A host that is a name leaves ip empty. It is not looked up, so CIDR and address entries can
  // match only a URL that holds an IP literal.
  auto ip = base::IPAddr::Parse(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    // The last entry ends at the text's end, and start then becomes size + 1, which stops the
    // loop. For "a,b" start goes 0, 2, 4. Empty entries, as in "a,,b", are skipped.
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = Lower(Trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto prefix = base::Prefix::Parse(entry)) {
      if (ip && prefix->Contains(*ip)) return true;
      continue;
    }
    std::string ehost = entry;
    std::string eport;
    // An entry without a port fails to split and is kept whole as the host, with eport empty;
    // port_ok then accepts every port.
    if (auto hp = base::SplitHostPort(entry)) {
      if (hp->first.empty()) continue;  // a port without a host: malformed
      ehost = hp->first;
      eport = hp->second;
    }
    auto port_ok = [&] { return eport.empty() || eport == port; };
    if (auto eip = base::IPAddr::Parse(ehost)) {
      if (ip && eip->Unmap() == ip->Unmap() && port_ok()) return true;
      continue;
    }
    // "example.com" covers itself and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    bool match_host = false;
    if (ehost.front() != '.') {
      match_host = true;
      ehost.insert(0, ".");
    }
    // The leading dot keeps matches on label boundaries. "example.com" becomes ".example.com":
    // "api.example.com" ends with it, "example.com" equals it without the dot, and
    // "badexample.com" does neither.
    if ((host.ends_with(ehost) || (match_host && host == std::string_view(ehost).substr(1))) &&
        port_ok()) {
      return true;
    }
  }
  return false;
}

// The proxy a request's connection goes through, carried in its context
// from the round trip to the dial.
struct ProxyRoute {
  http::URL proxy;
};

// Sets each request's route before the pooled transport dials.
class ProxyChoosingTransport : public http::RoundTripper {
 public:
  ProxyChoosingTransport(std::shared_ptr<http::Transport> inner, ProxyConfig proxy)
      : inner_(std::move(inner)), proxy_(std::move(proxy)) {}

  // The proxy is chosen here because the URL is known here, whereas the dial function gets only an
  // address. The choice travels in the request's context, and the dial function made in
  // NewHTTPClient picks it up. A request without a route is dialled directly.
  base::Result<http::Response> RoundTrip(http::Request& req) override {
    auto route = proxy_.ProxyFor(req.url);
    if (!route) return base::Fail(route.error());
    if (*route)
      req.ctx = base::WithValue(req.ctx, std::make_shared<const ProxyRoute>(ProxyRoute{**route}));
    return inner_->RoundTrip(req);
  }

 private:
  const std::shared_ptr<http::Transport> inner_;
  // Never changed after construction, so the same URL gets the same choice for the life of the
  // client.
  const ProxyConfig proxy_;
};

// Wraps the cause, so a cancelled or timed-out context can still be recognised behind the
// "proxyconnect" text.
base::Error ProxyError(const base::Error& cause) {
  return base::Wrapf(cause, "proxyconnect tcp: {}", cause);
}

// Opens a CONNECT tunnel to address through the proxy. The proxy's
// credentials, when its URL holds any, go in Proxy-Authorization and never
// into an error text.
ConnResult DialThroughProxy(const base::Context& ctx, const ProxyRoute& route,
                            const http::DialFunc& dial, std::string_view address) {
  const http::URL& proxy = route.proxy;
  if (proxy.scheme != "http") {
    return base::Fail(
        ProxyError(base::Errorf("proxy scheme \"{}\" is not supported", proxy.scheme)));
  }
  std::string port = proxy.Port();
  if (port.empty()) port = DefaultPort(proxy.scheme);
  const std::string proxy_addr = http::JoinHostPort(proxy.Hostname(), port);
  auto conn = dial(ctx, "tcp", proxy_addr);
  if (!conn) return base::Fail(ProxyError(conn.error()));
  std::shared_ptr<netio::Conn> c = *conn;
  // Ties the connection to the context while the Write and Read calls below may block. It has to
  // be reset on each way out, before the connection is closed or handed on.
  auto guard = netio::CloseWhenDone(ctx, c);
  auto fail = [&](const base::Error& e) -> ConnResult {
    guard.Reset();
    (void)c->Close();
    // When the context has ended, the failed read or write is only a consequence of that, so the
    // context's error is given instead.
    return base::Fail(ProxyError(ctx.Done() ? ctx.Err() : e));
  };

  std::string head = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", address, address);
  if (!proxy.userinfo.empty()) {
    std::string_view ui = proxy.userinfo;
    size_t colon = ui.find(':');
    // The split comes before the unescaping, so an escaped character cannot move the boundary:
    // "bob:p%40ss" gives "bob" and "p@ss". Without a colon the whole text is the user and the
    // password is empty.
    auto user = http::PathUnescape(ui.substr(0, colon));
    auto pass = colon == std::string_view::npos ? base::Result<std::string>("")
                                                : http::PathUnescape(ui.substr(colon + 1));
    if (!user || !pass)
      return fail(base::Error("the proxy's user information is not escaped properly"));
    head +=
        fmt::format("Proxy-Authorization: Basic {}\r\n", base::Base64Encode(*user + ":" + *pass));
  }
  head += "\r\n";
  if (auto w = c->Write(head); !w) return fail(w.error());

  // Read the answer's head byte by byte: whatever follows it belongs to the
  // tunnel (in practice nothing comes before the TLS handshake).
  constexpr size_t kMaxHead = 64 * 1024;
  std::string answer;
  while (!answer.ends_with("\r\n\r\n")) {
    // Bounds the memory a proxy can make this loop use when it never sends the blank line.
    if (answer.size() >= kMaxHead) return fail(base::Error("the proxy's answer head is too large"));
    char ch;
    auto n = c->Read(&ch, 1);
    if (!n) return fail(n.error());
    // A read of zero bytes is the end of the stream; without this test the loop would go on with
    // no new data.
    if (*n == 0)
      return fail(base::Error("the proxy closed the connection before answering CONNECT"));
    answer.push_back(ch);
  }
  // The loop above ended on a blank line, so the search always finds a line end. "HTTP/1.1 200 OK"
  // leaves "200 OK" in status, and a line without a space leaves it empty.
  std::string_view status_line = std::string_view(answer).substr(0, answer.find("\r\n"));
  size_t sp = status_line.find(' ');
  std::string_view status =
      sp == std::string_view::npos ? std::string_view() : status_line.substr(sp + 1);
  if (!status_line.starts_with("HTTP/1.") || !status.starts_with("200")) {
    return fail(base::Errorf("the proxy answered CONNECT with \"{}\"",
                             status.empty() ? status_line : status));
  }
  // The guard is dropped before the connection is handed over, as the tunnel may outlive this
  // dial's context. The context is tested after that, so an end that came while the guard was
  // still active is not returned as a working tunnel.
  guard.Reset();
  if (ctx.Done()) {
    (void)c->Close();
    return base::Fail(ProxyError(ctx.Err()));
  }
  return c;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = EnvAny("HTTP_PROXY", "http_proxy");
  c.https_proxy = EnvAny("HTTPS_PROXY", "https_proxy");
  c.no_proxy = EnvAny("NO_PROXY", "no_proxy");
  const char* method = std::getenv("REQUEST_METHOD");
  c.cgi = method != nullptr && *method != '\0';
  return c;
}

base::Result<std::optional<http::URL>> ProxyConfig::ProxyFor(const http::URL& url) const {
  std::string text;
  if (url.scheme == "https") {
    text = https_proxy;
  } else if (url.scheme == "http") {
    text = http_proxy;
    // Tested before the loopback and NO_PROXY rules, so in a CGI process with a proxy set every
    // "http" URL fails here, whatever its host. "https" URLs are not affected.
    if (!text.empty() && cgi) {
      return base::Failf("refusing to use HTTP_PROXY in a CGI environment");
    }
  }
  // A scheme other than "http" and "https" also ends here, with a direct connection.
  if (text.empty()) return std::nullopt;

  const std::string host = Lower(url.Hostname());
  if (host == "localhost") return std::nullopt;
  if (auto ip = base::IPAddr::Parse(host); ip && ip->IsLoopback()) return std::nullopt;
  std::string port = url.Port();
  // The scheme's port is filled in so that an entry such as "example.com:443" matches an "https"
  // URL that names no port.
  if (port.empty()) port = DefaultPort(url.scheme);
  if (Bypassed(no_proxy, host, port)) return std::nullopt;

  auto parsed = http::ParseURL(text);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty())
    parsed = http::ParseURL("http://" + text);
  // The text may hold credentials: it is not repeated in the error.
  if (!parsed || parsed->host.empty())
    return base::Failf("invalid proxy address in the environment");
  return std::optional<http::URL>(*parsed);
}

http::Client NewHTTPClient(HTTPClientConfig config) {
  http::DialFunc dial = config.dial ? config.dial : http::DialFunc(DialLive);
  http::TransportConfig tc;
  // The lambda holds its own copy of dial because the transport keeps using it after this function
  // returns. With a route, the same dial opens the connection to the proxy, so the proxy too is
  // reached through the dial paths by default.
  tc.dial = [dial](const base::Context& ctx, std::string_view network,
                   std::string_view address) -> ConnResult {
    if (auto route = ctx.Value<ProxyRoute>()) return DialThroughProxy(ctx, *route, dial, address);
    return dial(ctx, network, address);
  };
  // Each attempt of the dial paths has its own limit; the request's time-out
  // bounds the whole sequence.
  tc.dial_timeout = base::Duration{0};
  tc.tls_config = config.tls;
  tc.tls_handshake_timeout = kHTTPTLSHandshakeTimeout;
  tc.max_idle_conns = kHTTPMaxIdleConns;
  tc.idle_conn_timeout = kHTTPIdleConnTimeout;
  tc.clock = config.clock;
  auto transport = http::Transport::New(std::move(tc));
  // A ProxyConfig given by the caller replaces the environment entirely: an empty one means direct
  // connections, even when HTTPS_PROXY is set.
  ProxyConfig proxy = config.proxy ? *config.proxy : ProxyConfig::FromEnvironment();
  return http::Client(
      std::make_shared<ProxyChoosingTransport>(std::move(transport), std::move(proxy)),
      config.timeout);
}

http::Client DefaultHTTPClient() { return NewHTTPClient({}); }

}  // namespace egress
