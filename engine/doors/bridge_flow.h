// The flow record and the small helpers the bridge's files share: private
// to engine/doors/bridge*.cc, unreached.cc and direct_dial.cc.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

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
  std::function<void()> done;    // direct dials: releases the flow
  std::once_flag doneOnce;

  void release() {
    std::function<void()> fn;
    std::call_once(doneOnce, [&] { fn = std::move(done); });
    if (fn) fn();
  }
};

inline void closeQuietly(const std::shared_ptr<netio::Conn>& c) {
  if (c) (void)c->Close();
}

}  // namespace engine
