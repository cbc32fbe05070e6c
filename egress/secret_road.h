// Where a secret may be sent: the one rule every control-plane client
// applies before a credential, an account token, an attestation or a key
// set it will trust leaves this machine.
//
// "https" and "wss" go anywhere; "http" and "ws" only to a loopback host
// ("localhost", 127.0.0.0/8, ::1), so nothing that proves who we are, and
// nothing we will believe, crosses a network in the clear.
#pragma once

#include <string_view>

#include "base/error.h"
#include "http/url.h"

namespace egress {

// "localhost" (any case), 127.0.0.0/8 or ::1; host without a port.
bool LoopbackHost(std::string_view host);

// Ok for https/wss anywhere and http/ws to a loopback host. Otherwise
// "refusing plain <scheme> to <host>: <what> go only over https, or to a
// loopback host"; any other scheme "unsupported <service> URL scheme %q".
base::Status CheckSecretRoad(const http::URL& url, std::string_view what, std::string_view service);

}  // namespace egress
