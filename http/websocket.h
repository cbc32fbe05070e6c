// A websocket client, message by message, over kernel TCP ("ws:") or TLS
// ("wss:"), or over any connection an injected dial gives.
//
// One thread may read (ReadMessage) while others write (WriteMessage, Ping,
// Close): writes are serialised, so a frame is never split by another
// thread's frame. A peer's pings are answered while reading.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "http/header.h"
#include "netio/conn.h"
#include "netio/tls.h"

namespace http {

// "websocket: close sent": the connection is closed on this side.
inline const base::Error ErrWebSocketClosed = base::NewSentinel("websocket: close sent");
// "websocket: read limit exceeded".
inline const base::Error ErrReadLimit = base::NewSentinel("websocket: read limit exceeded");
// "websocket: bad handshake": the server did not switch protocols.
inline const base::Error ErrBadHandshake = base::NewSentinel("websocket: bad handshake");
// "EOF": the connection ended (cleanly, by the peer's or a proxy's close)
// without a close frame.
inline const base::Error ErrWebSocketEOF = base::NewSentinel("EOF");
// "websocket: pong not received".
inline const base::Error ErrPongTimeout = base::NewSentinel("websocket: pong not received");

// The peer's close frame, carried by the error ReadMessage returns after it.
struct CloseFrame {
  int code = 0;
  std::string reason;
};

// Close codes used here.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

// The read limit when none is set.
inline constexpr size_t kDefaultWebSocketReadLimit = 16 << 20;

// Fills a frame mask with random bytes; false when none could be had.
using MaskSource = std::function<bool(std::span<unsigned char>)>;

struct WebSocketConfig {
  // Opens the connection; the default dials kernel TCP.
  DialFunc dial;
  // TLS for "wss:"; server_name, when empty, is the URL's host name.
  netio::TLSClientConfig tls;
  // Extra handshake headers (Authorization, User-Agent, ...).
  http::Header header;
  std::string origin;
  // Limit on dialling and the whole opening handshake.
  base::Duration handshake_timeout = base::seconds(45);
  // Largest message accepted (0: kDefaultWebSocketReadLimit). A frame that would take a
  // message past it fails the read (ErrReadLimit) from its header, before
  // any of its payload is read or room is made for it; the room a message
  // takes grows only with the bytes that arrive. Callers set it to the
  // largest message they can use (a relay session: its largest frame).
  size_t read_limit = 0;
  // How long Close waits for the peer's close frame.
  base::Duration close_wait = base::seconds(1);
  // Runs the handshake time limit, the pong wait and the close wait.
  base::Clock* clock = nullptr;  // SystemClock() when null
  // The masks of the frames written here (OpenSSL's RAND_bytes when
  // empty). A write whose mask cannot be had fails and sends nothing.
  MaskSource random;
};

class WebSocket {
 public:
  // Dials url ("ws://host:port/path?query" or "wss://...") and runs the
  // opening handshake within ctx and the handshake time limit.
  static base::Result<std::unique_ptr<WebSocket>> Dial(const base::Context& ctx,
                                                       std::string_view url,
                                                       WebSocketConfig cfg = {});
  ~WebSocket();

  // Reads the next whole message. After the peer's close frame it fails
  // with an error carrying CloseFrame (base::As).
  base::Result<Message> ReadMessage();
  base::Status WriteMessage(MessageType type, std::string_view data);
  // Sends a ping and waits up to wait for its pong, which a ReadMessage
  // running on another thread sees (as in a reader loop); without one the
  // wait ends in ErrPongTimeout.
  base::Status Ping(std::string_view payload, base::Duration wait);
  // As WebSocketConfig::read_limit (0: the default).
  void SetReadLimit(size_t n);
  base::Status SetReadDeadline(base::SteadyTime t);
  // Sends a close frame with code and reason, waits briefly for the peer's,
  // and closes the connection. Later calls do nothing.
  base::Status Close(int code = kCloseNormal, std::string_view reason = {});

  // The handshake's answer.
  const http::Header& ResponseHeader() const { return response_header_; }
  netio::Conn& conn() { return *conn_; }

  struct Impl;  // websocket.cc

 private:
  WebSocket() = default;
  std::shared_ptr<netio::Conn> conn_;
  std::unique_ptr<Impl> impl_;
  http::Header response_header_;
};

}  // namespace http
