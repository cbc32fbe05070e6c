// A websocket server for tests, as an HTTP handler: it takes the
// connection over, accepts the websocket (Beast's server side) and echoes
// every message back with its type. A text message "close-me" makes it
// close with code 1000 and reason "bye" ("close-with:<reason>": that
// reason); "big:<n>" makes it send n bytes;
// "frame:<n>:<m>" makes it announce a binary frame of n bytes and send m
// of them ("frame:<n>:<m>:close" then closes the connection).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "http/server.h"

namespace httptest {

struct WebSocketEcho {
  // Called with each upgrade request before it is accepted.
  std::function<void(const http::Request&)> on_request;
  // When set, the server neither reads nor answers after the handshake
  // until this returns true (so pings go unanswered).
  std::function<bool()> stall_until;

  std::mutex mu;       // guards the fields below
  int close_code = 0;  // the client's close frame, once seen
  std::string close_reason;

  http::Handler Handler();
};

}  // namespace httptest
