// DemuxBind: the classifying receive functions with their in-batch
// compaction, the STUN hand-over and the STUN client's send path.
#include "bindstack/demux_bind.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "stun/message.h"

namespace bindstack {

// Sorts received datagrams in place between the layer below and the device. Open wraps each lower
// receive function; a wrapper packs WireGuard messages at the front of the caller's buffers, lends
// STUN messages to the handler and counts other non-empty datagrams. The wrappers and the bind
// share one State, so a handler set after Open reaches receive functions already handed out.
bool isWireGuard(std::span<const uint8_t> d) {
  return d.size() >= 4 && d[0] >= 1 && d[0] <= kWgMaxMessageType && d[1] == 0 && d[2] == 0 &&
         d[3] == 0;
}

DemuxBind::DemuxBind(std::shared_ptr<wireguard::Bind> inner) : inner_(std::move(inner)) {}

std::shared_ptr<DemuxBind> NewDemuxBind(std::shared_ptr<wireguard::Bind> inner) {
  return std::make_shared<DemuxBind>(std::move(inner));
}

void DemuxBind::SetSTUNHandler(STUNHandler handler) {
  std::unique_lock lk(state_->mu);
  state_->handler = std::move(handler);
}

base::Status DemuxBind::SendDatagram(std::span<const uint8_t> payload,
                                     std::string_view destination) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(
        base::Wrapf(cause, "engine: send a datagram to {}: {}", base::Quote(destination), cause));
  };
  auto ep = inner_->ParseEndpoint(destination);
  if (!ep) return fail(ep.error());
  const wireguard::Bytes one(payload);
  if (auto st = inner_->Send(std::span<const wireguard::Bytes>(&one, 1), *ep); !st)
    return fail(st.error());
  return base::Ok();
}

base::Result<wireguard::BindOpened> DemuxBind::Open(uint16_t port) {
  auto opened = inner_->Open(port);
  if (!opened) return opened;
  for (auto& fn : opened->receivers) fn = classify(std::move(fn), state_);
  return opened;
}

void DemuxBind::divert(State& state, std::span<const uint8_t> message,
                       const wireguard::Endpoint& from) {
  STUNHandler handler;
  {
    std::shared_lock lk(state.mu);
    // Copied so the call below runs unlocked: a handler may itself call SetSTUNHandler without
    // deadlock. A replaced handler can therefore still be running after SetSTUNHandler returns.
    handler = state.handler;
  }
  // With no handler set, a STUN message is discarded without adding to the dropped count.
  if (!handler) return;
  handler(message, from);
}

wireguard::ReceiveFunc DemuxBind::classify(wireguard::ReceiveFunc inner,
                                           std::shared_ptr<State> state) {
  return [inner = std::move(inner), state = std::move(state)](
             std::span<const wireguard::MutableBytes> bufs, std::span<size_t> sizes,
             std::span<wireguard::Endpoint> eps) -> base::Result<size_t> {
    for (;;) {
      auto got = inner(bufs, sizes, eps);
      if (!got) return got;
      // A lower layer never reports more than it was given room for; the
      // bound keeps a faulty one from walking off the spans.
      size_t n = std::min({*got, bufs.size(), sizes.size(), eps.size()});
      size_t kept = 0;
      // kept never exceeds i, so a move overwrites only slots already dealt with. For WireGuard,
      // STUN, WireGuard, the third datagram moves to slot 1 and the call returns 2.
      for (size_t i = 0; i < n; ++i) {
        size_t s = std::min(sizes[i], bufs[i].size());
        if (s == 0) continue;
        std::span<const uint8_t> d(bufs[i].data(), s);
        if (isWireGuard(d)) {
          size_t len = s;
          if (i != kept) {
            // Buffers may differ in size; a datagram longer than its new slot is cut to fit.
            len = std::min(s, bufs[kept].size());
            std::memmove(bufs[kept].data(), d.data(), len);
            eps[kept] = eps[i];
          }
          sizes[kept] = len;
          ++kept;
        } else if (stun::IsMessage(d)) {
          // The handler must finish with the bytes before returning, since a later datagram may be
          // moved into this slot.
          divert(*state, d, eps[i]);
        } else {
          state->dropped.fetch_add(1);
        }
      }
      // The device is never handed an empty batch.
      if (kept > 0) return kept;
    }
  };
}

}  // namespace bindstack
