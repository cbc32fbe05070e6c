// The process's user-space TCP/IP stack (lwIP).
//
// lwIP is one global stack per process: Stack::Get hands out the one Stack,
// initialising lwIP the first time. While any handle lives, a timer thread
// of the Stack drives lwIP's timers (the TCP fast and slow timers, IP
// reassembly); it is joined when the last handle goes. The engine holds a
// handle for as long as its interface lives; two stacks in one test are two
// processes.
//
// The TCP settings here apply to connections made after they are set (the
// engine's tuning sets them once, before the first connection). lwIP keeps
// no run-time knobs for most of them; what each becomes is said with it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"

namespace netstack {

// A range of buffer sizes in bytes, as a kernel offers them: minimum,
// default and maximum.
struct BufferRange {
  size_t Min = 0;
  size_t Default = 0;
  size_t Max = 0;
  bool operator==(const BufferRange&) const = default;
};

// Loss-recovery options: the only one the stack knows of is RACK, which
// lwIP does not implement, so only "none" can be set.
inline constexpr int kRecoveryNone = 0;
inline constexpr int kRecoveryRACK = 1;

class Stack {
 public:
  // The process's stack, made on first use.
  static std::shared_ptr<Stack> Get();

  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Receive buffer range. lwIP does not grow buffers with demand, so every
  // new connection gets the maximum as its receive window (at most the
  // build's 4 MiB window). Fails for an empty or unordered range.
  base::Status SetTCPReceiveBufferRange(BufferRange r);
  // Send buffer range: every new connection may hold up to the maximum of
  // unacknowledged data (at most the build's 4 MiB buffer).
  base::Status SetTCPSendBufferRange(BufferRange r);
  // Bound on the retransmission timeout after back-off (lwIP has none: the
  // per-connection poll brings a larger timeout down to it, to the 50 ms
  // tick). Fails for a bound below one tick.
  base::Status SetTCPMaxRTO(base::Duration d);
  // Loss-recovery options (kRecoveryNone; RACK is refused as unavailable).
  base::Status SetTCPRecovery(int flags);
  // Congestion control: "reno", the NewReno-style control that lwIP has;
  // every other name is refused as unavailable.
  base::Status SetTCPCongestionControl(std::string_view name);

  // The settings as set (a zero range means the build's defaults).
  BufferRange TCPReceiveBufferRange() const;
  BufferRange TCPSendBufferRange() const;
  base::Duration TCPMaxRTO() const;
  int TCPRecovery() const;
  std::string TCPCongestionControl() const;

  // What the build allows.
  static size_t MaxReceiveWindow();
  static size_t MaxSendBuffer();

 private:
  Stack();
  void RunTimers(std::stop_token stop);

  std::jthread timers_;  // drives lwIP's timers; joined by the destructor
};

}  // namespace netstack
