// Building the datagram stack, and the relay layer of a stack that has no
// relay bind.
#include "engine/bind_stack.h"

#include <mutex>

#include "base/text.h"
#include "engine/split_bind.h"

namespace engine {
namespace {

class noRelay final : public relayLayer {
 public:
  void SetDialer(RelayDialer dialer) override {
    std::lock_guard lk(mu_);
    dialer_ = std::move(dialer);
  }
  base::Status Engage(std::string_view device_id) override {
    return base::Failf("engine: engage the relay for {}: this engine's datagram stack has no relay bind yet",
                       base::Quote(device_id));
  }
  void Disengage(std::string_view) override {}
  bool Engaged(std::string_view) override { return false; }

 private:
  std::mutex mu_;  // guards dialer_
  RelayDialer dialer_;
};

}  // namespace

std::shared_ptr<relayLayer> noRelayBind() { return std::make_shared<noRelay>(); }

base::Status sendDatagram(wireguard::Bind& bind, std::span<const uint8_t> payload, std::string_view to) {
  auto ep = bind.ParseEndpoint(to);
  if (!ep) return base::Fail(base::Wrapf(ep.error(), "engine: send a datagram to {}: {}", base::Quote(to), ep.error()));
  wireguard::Bytes one(payload.data(), payload.size());
  if (auto st = bind.Send(std::span<const wireguard::Bytes>(&one, 1), *ep); !st) {
    return base::Fail(base::Wrapf(st.error(), "engine: send a datagram to {}: {}", base::Quote(to), st.error()));
  }
  return base::Ok();
}

bindStack buildBindStack() {
  bindStack s;
  s.bottom = NewSplitBind();
  s.relay = noRelayBind();
  s.top = s.bottom;
  return s;
}

}  // namespace engine
