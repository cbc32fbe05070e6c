// Requests and responses, as the server hands them to handlers and as the
// client transport sends and receives them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "http/body.h"
#include "http/header.h"
#include "http/url.h"

namespace http {

// Status codes used by name in this code base.
inline constexpr int kStatusSwitchingProtocols = 101;
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusConflict = 409;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusBadGateway = 502;
inline constexpr int kStatusServiceUnavailable = 503;

// The standard reason phrase of a status ("Not Found"), "" when unknown.
std::string_view StatusText(int code);

struct Request {
  std::string method = "GET";
  URL url;
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  // The body. On the server never null (empty for a request without one).
  // On the client null means no body.
  std::shared_ptr<Body> body;
  // Length of the body: -1 unknown (sent chunked), 0 none or empty.
  int64_t content_length = 0;
  // The host the request is for: the Host header on the server; on the
  // client, when set, it replaces url.host in the Host header.
  std::string host;
  // Server: the peer's address ("ip:port"). Client: unused.
  std::string remote_addr;
  // Server: the request target as received.
  std::string request_uri;
  // Server: the client asked to close after this exchange. Client: close the
  // connection after this exchange.
  bool close = false;
  // Server: ends when the client goes away, the handler returns or the
  // server closes hard. Client: cancels the exchange when it ends.
  base::Context ctx;
  // Client: makes a fresh copy of the body, so the request can be sent again.
  std::function<base::Result<std::shared_ptr<Body>>()> get_body;

  // A copy with another context (header copied, body shared).
  Request WithContext(base::Context c) const {
    Request r = *this;
    r.ctx = std::move(c);
    return r;
  }
};

struct Response {
  int status_code = 0;
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  // Never null on a response from the transport. For status 101 it is a
  // ReadWriteBody: the upgraded connection.
  std::shared_ptr<Body> body;
  // -1 when unknown.
  int64_t content_length = -1;
  bool close = false;
  // The request this answers (not owned; valid while the caller holds it).
  const Request* request = nullptr;

  // "200 OK"
  std::string Status() const;
};

// A request with a body held in memory, replayable.
Request NewRequest(std::string method, const URL& url, std::string body = {});
base::Result<Request> NewRequest(std::string method, std::string_view url, std::string body = {});

// Hooks a client request runs as it goes, carried in its context.
struct ClientTrace {
  // The connection was obtained: reused from the pool or freshly dialled.
  std::function<void(bool reused)> got_conn;
  // Called once per attempt right before the first byte of the request
  // head is written, so a caller that sees it must assume the far side may
  // have received the request.
  std::function<void()> writing_head;
};

// A context whose requests run trace, after any trace ctx already carries.
base::Context WithClientTrace(const base::Context& ctx, ClientTrace trace);
// The trace the context carries (composed), or null.
std::shared_ptr<const ClientTrace> ContextClientTrace(const base::Context& ctx);

}  // namespace http
