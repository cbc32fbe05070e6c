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
// The pairing itself is testing/relay_pairing.h, which the fake hosted
// service's relay route shares. Threads: the HTTP server's thread per
// connection runs each session (see there). Close (and the destructor) ends
// every session and joins every thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "testing/http_test_server.h"
#include "testing/relay_pairing.h"

namespace relaytest {

class FakeRelay {
 public:
  using Carried = RelayPairing::Carried;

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
  Carried CarriedFrom(std::string_view from, std::string_view to) {
    return pairing_.CarriedFrom(from, to);
  }
  // Whether self's session towards peer is connected.
  bool Connected(std::string_view self, std::string_view peer) {
    return pairing_.Connected(self, peer);
  }
  // Sessions opened so far (with a good request), including ended ones.
  int SessionsOpened() { return pairing_.SessionsOpened(); }
  // Closes the TCP connection of self's session towards peer, without a
  // close frame. False when there is no such session.
  bool Cut(std::string_view self, std::string_view peer) { return pairing_.Cut(self, peer); }

  // Ends every session and the server; later sessions are refused.
  void Close();

 private:
  RelayPairing pairing_;
  // Last member: its destructor joins the handlers that use the above.
  std::unique_ptr<httptest::Server> server_;
};

}  // namespace relaytest
