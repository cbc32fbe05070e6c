// A relay session over our websocket client, for tests that carry an
// engine's relay legs through the fake relay (testing/fake_relay.h): the
// relay bind's RelaySession contract (bindstack/relay_session.h) on
// http::WebSocket, and a RelayDialer that opens
// "<relay URL>?self=<this device>&peer=<the peer>".
//
// Each Write sends one frame as one binary message; each Read returns one
// whole binary message, and fails, rather than cutting it short, when the
// message is larger than the buffer (an error wrapping
// bindstack::errRelayMessageTooLarge: the message is dropped and the
// session goes on) or is a text message. Close sends a
// close frame and makes a Read blocked on another thread return an error.
// One thread may read while others write and close.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "bindstack/relay_session.h"
#include "http/websocket.h"

namespace relaytest {

// The largest message a session's websocket takes at all: what the relay
// carries (testing/fake_relay.cc takes up to 1 MiB), far above any relay
// frame, so a frame a little too large reaches Read's own check and is
// dropped while the leg goes on. The websocket grows its buffer with what
// arrives, never by what a header announces.
inline constexpr size_t kSessionReadLimit = size_t{1} << 20;

class WebSocketRelaySession final : public bindstack::RelaySession {
 public:
  explicit WebSocketRelaySession(std::unique_ptr<http::WebSocket> ws) : ws_(std::move(ws)) {}

  base::Status Close() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> frame) override;

 private:
  const std::unique_ptr<http::WebSocket> ws_;
};

// Dials self's session towards peer at relay_url (a ws: URL, without or
// with a query of its own).
base::Result<std::shared_ptr<bindstack::RelaySession>> DialRelaySession(const base::Context& ctx,
                                                                        std::string_view relay_url,
                                                                        std::string_view self_id,
                                                                        std::string_view peer_id);

// The engine's relay dialer for the device self_id, over relay_url.
bindstack::RelayDialer WebSocketRelayDialer(std::string relay_url, std::string self_id);

}  // namespace relaytest
