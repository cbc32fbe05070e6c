// Binding a socket to one network interface.
//
// The control plane's bound dials (egress/dial_paths.h) make a socket,
// bind it here and only then connect, so that the connection leaves through
// that interface whatever route the system would pick for it. The Mac does
// this with its per-family "bound interface" options; the Linux form binds
// the socket to the device (SO_BINDTODEVICE), and where that is refused
// (kernels that ask for CAP_NET_RAW) falls back to the per-family unicast
// interface options (IP_UNICAST_IF, IPV6_UNICAST_IF).
#pragma once

#include "base/error.h"

namespace platform {

// Binds the socket fd, before it connects, to the interface with the given
// index. family is the destination's address family (AF_INET or AF_INET6);
// it picks the per-family option of the fallback. Errors read
// "setsockopt: operation not permitted" and carry the errno as a
// netio::Errno payload.
base::Status BindToInterface(int fd, int family, int index);

}  // namespace platform
