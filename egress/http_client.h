// The HTTP client that every control-plane client makes for itself.
//
// The GitHub contents client, the hosted control-plane client, the accounts
// service's calls and the sign-in receipts each call DefaultHTTPClient when
// their caller hands them no client. Every call makes a new transport, so
// connections are pooled per client and never shared between two of them.
//
// The client:
//   - allows each request kHTTPRequestTimeout, reading the answer's body
//     included (closing the body releases it);
//   - dials through the dial paths (DialLive, egress/dial_paths.h);
//   - takes its proxy from the environment (HTTP_PROXY, HTTPS_PROXY and
//     NO_PROXY, or their lower-case forms), read once when the client is
//     made; loopback destinations never go through a proxy. A proxied
//     connection is a CONNECT tunnel through the proxy, for "https" and
//     "http" URLs alike, so the proxy sees only the destination's host and
//     port;
//   - keeps at most kHTTPMaxIdleConns idle connections in all, closing one
//     after kHTTPIdleConnTimeout idle, and allows kHTTPTLSHandshakeTimeout
//     for a TLS handshake;
//   - speaks HTTP/1.1 (the transport has no HTTP/2), never sends
//     "Expect: 100-continue", and never follows a redirect: a 3xx answer is
//     handed to the caller like any other status, so a credential in the
//     request never travels to the place a redirect names.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "http/client.h"
#include "http/url.h"
#include "netio/tls.h"

namespace egress {

inline constexpr base::Duration kHTTPRequestTimeout = base::seconds(30);
inline constexpr int kHTTPMaxIdleConns = 8;
inline constexpr base::Duration kHTTPIdleConnTimeout = base::seconds(90);
inline constexpr base::Duration kHTTPTLSHandshakeTimeout = base::seconds(10);

// The proxy settings of the environment.
struct ProxyConfig {
  std::string http_proxy;   // for "http" URLs
  std::string https_proxy;  // for "https" URLs
  // Comma-separated hosts that bypass the proxy: "*", a host name (which
  // also covers its subdomains; a leading "." or "*." covers only them), an
  // IP address, a CIDR prefix, any of them with ":port".
  std::string no_proxy;
  // The process runs as a CGI script (REQUEST_METHOD is set), where
  // HTTP_PROXY may come from a request header: it is then refused.
  bool cgi = false;

  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each upper case first.
  static ProxyConfig FromEnvironment();

  // The proxy for a request to url, or none for a direct connection (no
  // proxy set, a loopback host, or NO_PROXY matches). A proxy text without
  // a scheme is taken as "http://" + the text. Fails only for settings that
  // cannot be used.
  base::Result<std::optional<http::URL>> ProxyFor(const http::URL& url) const;
};

struct HTTPClientConfig {
  base::Duration timeout = kHTTPRequestTimeout;
  // Opens each TCP connection (to the destination, or to the proxy);
  // DialLive when empty.
  http::DialFunc dial;
  // ProxyConfig::FromEnvironment() when unset.
  std::optional<ProxyConfig> proxy;
  // TLS settings of "https" connections (trust, ALPN); the defaults verify
  // against the system's CA bundle.
  netio::TLSClientConfig tls;
  // Runs the idle time-outs; SystemClock() when null.
  base::Clock* clock = nullptr;
};

// A client with a transport of its own, as configured.
http::Client NewHTTPClient(HTTPClientConfig config);

// A client with a transport of its own and the settings above.
http::Client DefaultHTTPClient();

}  // namespace egress
