// The reverse proxy every door of the daemon forwards through.
//
// For each request it makes an outgoing copy, drops hop-by-hop headers,
// lets the owner point it somewhere (Rewrite, or the older Director), sends
// it over a RoundTripper, lets the owner look at or change the answer
// (modify_response), and copies the answer back, flushing as the owner
// chose (after every write for event streams and answers of unknown
// length). A 101 answer (websocket and other upgrades) turns the client's
// connection and the backend's into one spliced byte stream. A failure
// before an answer goes to error_handler with the outgoing request, whose
// context tells what was sent.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/client.h"
#include "http/message.h"
#include "http/server.h"

namespace http {

// What a Rewrite hook gets: the incoming request (read it only) and the
// outgoing one to change.
struct ProxyRequest {
  Request& in;
  Request& out;

  // Points out at target: scheme and host from it, the path joined under
  // target's path, the queries merged, and the Host header set to target's.
  void SetURL(const URL& target);
  // Sets X-Forwarded-For (the client's address), X-Forwarded-Host and
  // X-Forwarded-Proto from the incoming request.
  void SetXForwarded();
};

struct ReverseProxy {
  // Rewrite: incoming forwarding headers (Forwarded, X-Forwarded-*) are
  // removed before it runs and none are added unless it adds them.
  std::function<void(ProxyRequest&)> rewrite;
  // Director (when rewrite is not set): the client's address is appended to
  // X-Forwarded-For after it runs.
  std::function<void(Request&)> director;
  std::shared_ptr<RoundTripper> transport;  // DefaultTransport() when null
  // Negative: flush after every write. Zero: only as the buffer fills
  // (event streams and answers of unknown length still flush every write).
  // Positive: at most this long between a write and its flush.
  base::Duration flush_interval{0};
  // Runs on every answer before it is copied; an error discards the answer
  // and goes to error_handler.
  std::function<base::Status(Response&)> modify_response;
  // Answers a failed exchange; the default logs and answers 502.
  std::function<void(ResponseWriter&, Request& out, const base::Error&)> error_handler;
  std::function<void(std::string)> error_log;

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A Handler that serves through this proxy (which must outlive it).
  Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }
};

// A proxy with a Director that sends everything to target (its path as the
// prefix of every request's path).
std::shared_ptr<ReverseProxy> NewSingleHostReverseProxy(const URL& target);

// Removes the hop-by-hop headers (and those named in Connection).
void RemoveHopByHopHeaders(Header& h);

}  // namespace http
