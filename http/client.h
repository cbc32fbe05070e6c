// The HTTP client: a transport with a connection pool, and a small Client.
//
// Transport sends one request at a time per connection and keeps idle
// connections per host for reuse. Its dial function is injectable (the
// daemon dials peers through the overlay, the queue lane through its own
// fallback dial), and a request's Context cancels it at any point: a
// cancelled exchange aborts its connection, which is then never reused.
// Hooks in the request's context (ClientTrace) say when the connection was
// obtained and when the request head starts to be written.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/message.h"
#include "netio/conn.h"
#include "netio/tls.h"

namespace http {

// "net/http: request canceled": the exchange was cancelled without a
// context error to give.
inline const base::Error ErrRequestCanceled = base::NewSentinel("net/http: request canceled");
// "net/http: timeout awaiting response headers".
inline const base::Error ErrResponseHeaderTimeout =
    base::NewSentinel("net/http: timeout awaiting response headers");
// "net/http: too many 1xx informational responses": more than
// kMaxInformational came before the response.
inline const base::Error ErrTooManyInformational =
    base::NewSentinel("net/http: too many 1xx informational responses");

// The informational answers (100 Continue, 103 Early Hints, ...) read past
// before one response; a far side that sends more could keep the exchange
// going for ever without answering.
inline constexpr int kMaxInformational = 5;

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends req (under req.ctx) and returns the response head with its body
  // to read and close. Fails only when no response arrived.
  virtual base::Result<Response> RoundTrip(Request& req) = 0;
};

using DialFunc = std::function<base::Result<std::shared_ptr<netio::Conn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

// Turns a dialled connection into a TLS client connection to server_name.
using TLSClientFunc = std::function<base::Result<std::shared_ptr<netio::Conn>>(
    const base::Context& ctx, std::shared_ptr<netio::Conn> raw, const std::string& server_name)>;

struct TransportConfig {
  // Opens connections; the default dials kernel TCP (netio::Dial). It gets
  // the request's context (with the dial time-out), so it can read marks
  // the caller put there.
  DialFunc dial;
  base::Duration dial_timeout = base::seconds(30);
  // TLS for "https" URLs; the default runs netio::TLSClient with
  // tls_config (its server_name, when empty, is the URL's host name).
  TLSClientFunc tls_client;
  netio::TLSClientConfig tls_config;
  base::Duration tls_handshake_timeout = base::seconds(10);
  // Every connection serves one request and is closed.
  bool disable_keep_alives = false;
  // Idle connections kept in all and per host ("host:port" and scheme).
  int max_idle_conns = 100;
  int max_idle_conns_per_host = 2;
  // An idle connection is closed after this long (0: kept until reused).
  base::Duration idle_conn_timeout = base::seconds(90);
  // Limit from the end of the request to the response head (0: none).
  base::Duration response_header_timeout{0};
  // Largest response head; a larger one fails with ErrResponseTooLarge.
  uint32_t max_response_header_bytes = 1 << 20;
  // Most fields a response head may carry; more fail with
  // ErrResponseTooLarge.
  uint32_t max_response_header_fields = kDefaultMaxHeaderFields;
  // Largest response body; reading past it fails with ErrResponseTooLarge
  // (-1: no cap).
  int64_t max_response_body_bytes = -1;
  // Runs the idle time-outs.
  base::Clock* clock = nullptr;  // SystemClock() when null
};

class Transport : public RoundTripper {
 public:
  static std::shared_ptr<Transport> New(TransportConfig config = {});
  ~Transport() override;

  base::Result<Response> RoundTrip(Request& req) override;
  // Closes every idle connection (busy ones are left alone).
  void CloseIdleConnections();
  // Number of idle connections in the pool.
  size_t IdleCount() const;

  struct Pool;  // client.cc

 private:
  explicit Transport(TransportConfig config);
  std::shared_ptr<Pool> pool_;
};

// The process's shared transport with default settings.
std::shared_ptr<Transport> DefaultTransport();

class Client {
 public:
  Client() = default;
  // clock runs the time-out (SystemClock() when null).
  explicit Client(std::shared_ptr<RoundTripper> transport,
                  base::Duration timeout = base::Duration{0}, base::Clock* clock = nullptr)
      : transport_(std::move(transport)), timeout_(timeout), clock_(clock) {}

  // Sends req under ctx (and the client's time-out, which also covers
  // reading the body; closing the body releases it). Errors read as
  // `Get "http://host/path": <cause>`, the cause reachable with Is.
  base::Result<Response> Do(const base::Context& ctx, Request& req);

  std::shared_ptr<RoundTripper> transport() const {
    return transport_ ? transport_ : DefaultTransport();
  }
  base::Duration timeout() const { return timeout_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  base::Duration timeout_{0};
  base::Clock* clock_ = nullptr;
};

}  // namespace http
