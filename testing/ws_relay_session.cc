// The websocket relay session and its dialer.
#include "testing/ws_relay_session.h"

#include <algorithm>

#include <fmt/format.h>

#include "http/url.h"

namespace relaytest {

namespace {

// How long Close waits for the relay's close answer.
constexpr base::Duration kCloseWait = base::milliseconds(500);

}  // namespace

base::Status WebSocketRelaySession::Close() { return ws_->Close(http::kCloseNormal); }

base::Result<size_t> WebSocketRelaySession::Read(std::span<uint8_t> buf) {
  auto m = ws_->ReadMessage();
  if (!m) return base::Fail(base::Wrapf(m.error(), "relay session: read: {}", m.error()));
  // Tested before the size, so a text message too large for the buffer is reported as text and not
  // as errRelayMessageTooLarge.
  if (m->type != http::MessageType::kBinary) {
    return base::Failf("relay session: a text message of {} bytes where a frame belongs",
                       m->data.size());
  }
  // A frame exactly as long as the buffer still fits.
  if (m->data.size() > buf.size()) {
    // The message was read whole, so the next Read starts at the next one.
    return base::Fail(
        base::Wrapf(bindstack::errRelayMessageTooLarge,
                    "relay session: a frame of {} bytes does not fit a {}-byte buffer",
                    m->data.size(), buf.size()));
  }
  // The check above guarantees the room; bytes of buf past the returned size are left as they
  // were.
  std::ranges::copy(m->data, buf.begin());
  return m->data.size();
}

base::Status WebSocketRelaySession::Write(std::span<const uint8_t> frame) {
  // A view of the caller's bytes, not a copy, so frame must stay unchanged until WriteMessage
  // returns.
  std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
  if (auto st = ws_->WriteMessage(http::MessageType::kBinary, bytes); !st) {
    return base::Fail(base::Wrapf(st.error(), "relay session: write: {}", st.error()));
  }
  return base::Ok();
}

base::Result<std::shared_ptr<bindstack::RelaySession>> DialRelaySession(const base::Context& ctx,
                                                                        std::string_view relay_url,
                                                                        std::string_view self_id,
                                                                        std::string_view peer_id) {
  // A URL ending in "/relay" becomes "/relay?self=a&peer=b", and one ending in "/relay?k=1"
  // becomes "/relay?k=1&self=a&peer=b". Escaping keeps an id that contains "&" or "=" from being
  // split into further parameters.
  std::string url = fmt::format("{}{}self={}&peer={}", relay_url,
                                relay_url.find('?') == std::string_view::npos ? "?" : "&",
                                http::QueryEscape(self_id), http::QueryEscape(peer_id));
  http::WebSocketConfig cfg;
  cfg.read_limit = kSessionReadLimit;
  cfg.close_wait = kCloseWait;
  auto ws = http::WebSocket::Dial(ctx, url, std::move(cfg));
  if (!ws)
    return base::Fail(base::Wrapf(ws.error(), "relay session: dial {}: {}", url, ws.error()));
  // The session takes over the websocket, and the caller gets it as the engine's interface type.
  return std::shared_ptr<bindstack::RelaySession>(
      std::make_shared<WebSocketRelaySession>(std::move(*ws)));
}

bindstack::RelayDialer WebSocketRelayDialer(std::string relay_url, std::string self_id) {
  // The lambda owns both strings, so the dialer may outlive this call. Nothing is dialed until it
  // is invoked, and each invocation opens a session of its own with the context and peer it is
  // given.
  return [relay_url = std::move(relay_url), self_id = std::move(self_id)](
             const base::Context& ctx, std::string_view peer_id) {
    return DialRelaySession(ctx, relay_url, self_id, peer_id);
  };
}

}  // namespace relaytest
