// The pairing core of the fake relays: websocket sessions keyed by (self,
// peer), each message a session sends written, whole and with its type, to
// the session opened the other way round. A message whose partner session
// is not (or no longer) connected is dropped and counted.
//
// The fake relay (testing/fake_relay.h) serves it on a route of its own,
// the fake hosted service (testing/fake_hosted.h) on its relay route; both
// hand each upgrade request to Serve on the server's connection thread.
//
// Threads: Serve runs a session's read loop on the calling (connection)
// thread and forwards on it; writes to one session are serialised by that
// session's write lock (forwarded messages and the websocket's own pongs and
// close answers). Close ends every session; the server that called Serve
// joins its threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "http/server.h"

namespace relaytest {

class RelayPairing {
 public:
  // What went from one device to another.
  struct Carried {
    uint64_t messages = 0;  // delivered to the partner session
    uint64_t bytes = 0;     // their payload bytes
    uint64_t dropped = 0;   // messages that found no partner session
  };
  // Called (outside the table's lock, on the session's thread) once a
  // session of self toward peer is accepted.
  using OpenHook = std::function<void(const std::string& self, const std::string& peer)>;

  explicit RelayPairing(OpenHook on_open = nullptr) : on_open_(std::move(on_open)) {}
  ~RelayPairing() { Close(); }
  RelayPairing(const RelayPairing&) = delete;
  RelayPairing& operator=(const RelayPairing&) = delete;

  // Takes the connection over, accepts the websocket and pairs it until
  // either side ends. Empty self or peer answers 400.
  void Serve(http::ResponseWriter& w, http::Request& r, std::string self, std::string peer);

  Carried CarriedFrom(std::string_view from, std::string_view to);
  bool Connected(std::string_view self, std::string_view peer);
  // Sessions accepted so far, including ended ones.
  int SessionsOpened();
  // Closes the TCP connection of self's session towards peer, without a
  // close frame. False when there is no such session.
  bool Cut(std::string_view self, std::string_view peer);
  // Ends every session; later ones are refused.
  void Close();

 private:
  struct session;
  using SessionKey = std::pair<std::string, std::string>;  // (self, peer)

  void End(const std::shared_ptr<session>& s);

  const OpenHook on_open_;
  std::mutex mu_;  // guards the fields below; never held across a write
  bool closed_ = false;
  int opened_ = 0;
  std::map<SessionKey, std::shared_ptr<session>> sessions_;
  std::map<SessionKey, Carried> carried_;  // keyed (from, to)
};

// One query parameter of a raw query, decoded; "" when absent.
std::string QueryValue(std::string_view raw_query, std::string_view name);

// A whole unmasked websocket frame (FIN set): text or binary.
std::string ServerFrame(bool text, std::string_view payload);

}  // namespace relaytest
