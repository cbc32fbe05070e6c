// Private to netstack: lwIP's headers, the core lock and the stack-wide TCP
// settings that lwIP callbacks read.
//
// The core lock is the one lock around lwIP. Every call into lwIP is made
// with it held, and lwIP's callbacks (receive, sent, error, poll, accept,
// the netif output and the hooks) run with it held, on whichever thread
// entered lwIP: a reader or writer, the device's packet writer, the timer
// thread. State that those callbacks touch (a connection's buffers and
// flags, a listener's queue) is guarded by the core lock too, and the
// threads waiting on it wait on condition variables of the core mutex.
// Nothing under the core lock blocks or calls out of netstack.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "lwip/init.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/stats.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"

#include "base/clock.h"
#include "base/error.h"
#include "base/ip.h"

namespace netstack::internal {

// Holds the core lock for a scope. Before the lock is let go (at the end of
// the scope and around every wait), packets that the stack looped back to
// one of its own addresses are fed in, so a connection to this device's own
// overlay address never stalls.
class CoreLock {
 public:
  CoreLock();
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

  // Waits on cv (a condition variable of the core mutex) until pred holds;
  // with a deadline, until then at the latest (kNoDeadline: no limit).
  // Returns pred().
  template <class Pred>
  bool Wait(std::condition_variable& cv, base::SteadyTime deadline, Pred pred);

 private:
  void BeforeRelease();
  void AfterAcquire();
  std::unique_lock<std::mutex> lk_;
};

std::mutex& CoreMutex();
// True on the thread that holds the core lock.
bool CoreHeld();
void SetCoreHeld(bool held);
// Feeds in looped-back packets (with the core lock held).
void PollLoopback();

// Stack-wide TCP settings, read by connections as they are made and by the
// per-connection poll. Guarded by the core lock.
struct TCPSettings {
  size_t rcv_min = 0, rcv_default = 0, rcv_max = 0;  // 0: the build's window
  size_t snd_min = 0, snd_default = 0, snd_max = 0;  // 0: the build's buffer
  base::Duration max_rto{0};                         // 0: lwIP's own bound
  int recovery = 0;
  std::string congestion = "reno";
};
TCPSettings& Settings();

// The build's limits.
inline constexpr size_t kBuildWindow = TCP_WND;
inline constexpr size_t kBuildSendBuffer = TCP_SND_BUF;
inline constexpr base::Duration kSlowTick = base::milliseconds(TCP_SLOW_INTERVAL);

// The receive window and send buffer a new connection gets.
size_t ReceiveWindow();
size_t SendBuffer();

// Address conversions.
ip_addr_t ToLwip(const base::IPAddr& a);
base::IPAddr FromLwip(const ip_addr_t& a);

// lwIP's error codes as text ("connection reset by peer", ...).
std::string ErrText(err_t e);

template <class Pred>
bool CoreLock::Wait(std::condition_variable& cv, base::SteadyTime deadline, Pred pred) {
  for (;;) {
    // Looped-back packets may be what the waiter waits for: feed them in
    // and look again before sleeping, or their wake-up would come too early.
    PollLoopback();
    if (pred()) return true;
    SetCoreHeld(false);
    bool timed_out = false;
    if (deadline == base::SteadyTime{}) {
      cv.wait(lk_);
    } else {
      timed_out = cv.wait_until(lk_, deadline) == std::cv_status::timeout;
    }
    SetCoreHeld(true);
    if (timed_out) return pred();
  }
}

}  // namespace netstack::internal
