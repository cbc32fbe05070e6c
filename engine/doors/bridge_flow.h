// The flow record and the small helpers the bridge's files share: private
// to engine/doors/bridge*.cc, unreached.cc and direct_dial.cc.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/ip.h"
#include "engine/doors/bridge.h"
#include "netio/conn.h"

namespace engine {

struct TcpBridge::Flow {
  // The accepted connection first (when there is one), then the far side.
  std::vector<std::shared_ptr<netio::Conn>> conns;
  bool ended = false;  // the list was taken; nothing may be added
  base::CancelFunc cancel;
  base::IPAddr from;  // the accepted connection's remote address, unmapped
  std::atomic<bool> dialing{true};
  std::atomic<int64_t> up{0};    // last write toward the far side
  std::atomic<int64_t> down{0};  // last write toward the local side
  // Direct dials: releases the flow. Set before the flow is registered, so
  // a cut that comes at any point finds it; only the first release touches
  // it after (it refers to the flow: moving it out ends that cycle).
  std::function<void()> done;
  std::atomic<bool> released{false};

  void release() {
    if (released.exchange(true)) return;
    std::function<void()> fn = std::move(done);
    done = nullptr;
    if (fn) fn();
  }
};

// An activity stamp: nanoseconds on clock since base, plus one (zero is
// "never").
inline int64_t stampOn(base::Clock& clock, base::SteadyTime base) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - base).count() + 1;
}

inline void closeQuietly(const std::shared_ptr<netio::Conn>& c) {
  if (c) (void)c->Close();
}

}  // namespace engine
