// A fake relay service on loopback: a websocket server that pairs relay
// sessions. A device opens "<URL()>?self=<its id>&peer=<the peer's id>";
// every message its session sends is written, whole and with its type, to
// the peer's session towards it (the one opened with self and peer the
// other way round), and back. A message whose partner session is not (or no
// longer) connected is dropped and counted.
//
// It records what it carried per direction and can cut a session (its TCP
// connection closed without a close frame), so tests see a relay leg end
// from the far side.
//
// Threads: the HTTP server's thread per connection runs each session's read
// loop and forwards on it; writes to one session are serialised by that
// session's write lock (forwarded messages and the websocket's own pongs
// and close answers). Close (and the destructor) ends every session and
// joins every thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "http/server.h"
#include "testing/http_test_server.h"

namespace relaytest {

class FakeRelay {
 public:
  // What went from one device to another.
  struct Carried {
    uint64_t messages = 0;  // delivered to the partner session
    uint64_t bytes = 0;     // their payload bytes
    uint64_t dropped = 0;   // messages that found no partner session
  };

  // Listens on 127.0.0.1, any free port.
  FakeRelay();
  // Listens on listen ("ip:port"); URL() then names that address.
  explicit FakeRelay(std::string listen);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // "ws://127.0.0.1:<port>/relay": the base a dialer adds self and peer to.
  std::string URL() const;
  int Port() const;
  // The full URL of self's session towards peer.
  std::string SessionURL(std::string_view self, std::string_view peer) const;

  // What the relay carried from one device to the other so far.
  Carried CarriedFrom(std::string_view from, std::string_view to);
  // Whether self's session towards peer is connected.
  bool Connected(std::string_view self, std::string_view peer);
  // Sessions opened so far (with a good request), including ended ones.
  int SessionsOpened();
  // Closes the TCP connection of self's session towards peer, without a
  // close frame. False when there is no such session.
  bool Cut(std::string_view self, std::string_view peer);

  // Ends every session and the server; later sessions are refused.
  void Close();

 private:
  struct session;
  using SessionKey = std::pair<std::string, std::string>;  // (self, peer)

  void Serve(http::ResponseWriter& w, http::Request& r);
  // Removes s from the table if it is still the one registered for its
  // key; closes its connection either way.
  void End(const std::shared_ptr<session>& s);

  std::mutex mu_;  // guards the fields below; never held across a write
  bool closed_ = false;
  int opened_ = 0;
  std::map<SessionKey, std::shared_ptr<session>> sessions_;
  std::map<SessionKey, Carried> carried_;  // keyed (from, to)

  // Last member: its destructor joins the handlers that use the above.
  std::unique_ptr<httptest::Server> server_;
};

}  // namespace relaytest
