// The relay websocket: a binary byte stream through the service toward one
// peer, which the engine's relay bind carries its leg over as a
// bindstack::RelaySession.
#include <algorithm>

#include <fmt/format.h>

#include "hosted/client.h"
#include "http/url.h"
#include "http/websocket.h"

namespace hosted {

namespace {

// The largest message the stream takes at all. Above kRelayMaxMessage so
// that a frame somewhat too large for the relay bind's buffer is read whole
// and dropped while the leg goes on (the RelaySession contract), rather
// than ending the session; the websocket grows its buffer only with what
// arrives.
constexpr size_t kRelayReadLimit = 2 * kRelayMaxMessage;

class RelayStream final : public bindstack::RelaySession {
 public:
  explicit RelayStream(std::unique_ptr<http::WebSocket> ws) : ws_(std::move(ws)) {}

  base::Status Close() override { return ws_->Close(http::kCloseNormal); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto m = ws_->ReadMessage();
    if (!m) return base::Fail(base::Wrapf(m.error(), "hosted: relay: read: {}", m.error()));
    if (m->type != http::MessageType::kBinary) {
      return base::Failf("hosted: relay: a text message of {} bytes where a frame belongs",
                         m->data.size());
    }
    if (m->data.size() > buf.size()) {
      return base::Fail(
          base::Wrapf(bindstack::errRelayMessageTooLarge,
                      "hosted: relay: a message of {} bytes does not fit a {}-byte buffer",
                      m->data.size(), buf.size()));
    }
    std::ranges::copy(m->data, buf.begin());
    return m->data.size();
  }

  base::Status Write(std::span<const uint8_t> frame) override {
    std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
    if (auto st = ws_->WriteMessage(http::MessageType::kBinary, bytes); !st) {
      return base::Fail(base::Wrapf(st.error(), "hosted: relay: write: {}", st.error()));
    }
    return base::Ok();
  }

 private:
  const std::unique_ptr<http::WebSocket> ws_;
};

}  // namespace

base::Result<std::shared_ptr<bindstack::RelaySession>> HostedClient::DialRelay(
    const base::Context& ctx, std::string_view self_id, std::string_view peer_id) {
  auto fail = [](const base::Error& e) -> base::Result<std::shared_ptr<bindstack::RelaySession>> {
    return base::Fail(base::Wrapf(e, "hosted: relay: {}", e));
  };
  auto route = NetworkRoute("GET", "relay");
  if (!route) return fail(route.error());
  auto ladder = Ladder();
  // No leash and no fall-back: the engine decides when to dial again.
  const Rung rung = PickRung(ladder);
  const std::string query =
      fmt::format("peer={}&self={}", http::QueryEscape(peer_id), http::QueryEscape(self_id));
  auto ws = DialSocket(ctx, ladder, rung, *route, query, base_url_, kRelayReadLimit);
  if (!ws) return fail(ws.error());
  return std::shared_ptr<bindstack::RelaySession>(std::make_shared<RelayStream>(std::move(*ws)));
}

}  // namespace hosted
