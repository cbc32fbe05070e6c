// The engine's datagram stack: the binds between the WireGuard device and
// the home UDP port, built bottom-up by New, the top handed to the device.
//
//   DemuxBind   WireGuard datagrams to the device, STUN answers to the
//               engine's STUN client, the rest counted and dropped;
//   ProbeBind   a send to a peer's probe address goes to all its candidates;
//   RelayBind   a send to a peer's relay address goes over its relay session;
//   SplitBind   the IPv4 and IPv6 sockets on the home port.
//
// The engine keeps the prober's candidate table in step with its peer set,
// engages relay legs through the relay layer, and sends STUN requests
// through the demultiplexer so they leave from the WireGuard port.
#pragma once

#include <memory>

#include "base/clock.h"
#include "bindstack/demux_bind.h"
#include "bindstack/probe_bind.h"
#include "bindstack/relay_bind.h"
#include "bindstack/split_bind.h"

namespace bindstack {

struct BindStack {
  std::shared_ptr<DemuxBind> demux;  // the top, handed to the device
  std::shared_ptr<ProbeBind> probe;
  std::shared_ptr<RelayBind> relay;
  std::shared_ptr<SplitBind> split;  // the bottom
};

// Builds the stack bottom-up; the relay layer's flush timers and dial
// time-outs run on clock.
BindStack buildBindStack(base::Clock& clock);

}  // namespace bindstack
