// The process's one lwIP stack: initialisation, the core lock, the timer
// thread, the stack-wide TCP settings, and the platform functions lwIP calls
// (time, randomness, assertions).
#include "netstack/stack.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/sync.h"
#include "netstack/internal/core.h"
#include "netstack/internal/pcb_record.h"

namespace netstack {
namespace internal {
namespace {

// Runs lwIP as a single-threaded library shared by many threads. CoreLock takes the one mutex and
// marks the thread as its holder, and lwIP's own checks come back to that mark through
// netstack_assert_core_locked. Stack::Get initialises lwIP once, and the Stack's thread then
// alternates between running due timeouts and sleeping with the lock released. The setters only
// store values under the lock; ReceiveWindow and SendBuffer turn the stored maxima into usable
// sizes. The mark is thread-local because a shared one would also read true for a thread that does
// not hold the lock.
thread_local bool core_held = false;

// Wakes the timer thread early (a stop, or new timeouts).
std::condition_variable& TimerWake() {
  static std::condition_variable cv;
  return cv;
}

}  // namespace

// Not recursive: a thread that already holds it, such as one inside an lwIP callback, would
// deadlock by making another CoreLock.
std::mutex& CoreMutex() {
  static std::mutex mu;
  return mu;
}

bool CoreHeld() { return core_held; }
void SetCoreHeld(bool held) { core_held = held; }

CoreLock::CoreLock() : lk_(CoreMutex()) { AfterAcquire(); }

CoreLock::~CoreLock() { BeforeRelease(); }

// The loop queue is polled first, while the mutex is held and the mark still set, because
// delivering those packets enters lwIP again. Connection callbacks can therefore run at the end of
// any CoreLock scope, even one that only reads a setting.
void CoreLock::BeforeRelease() {
  PollLoopback();
  SetCoreHeld(false);
}

void CoreLock::AfterAcquire() { SetCoreHeld(true); }

void PollLoopback() {
  struct netif* n;
  NETIF_FOREACH(n) {
    if (n->loop_first != nullptr) netif_poll(n);
  }
}

TCPSettings& Settings() {
  static TCPSettings s;
  return s;
}

// A maximum of 0 means unset and gives the build's window; a larger one is cut to it. With the 4
// MiB build, 0 and 8 MiB both give 4 MiB, while 1 MiB stays 1 MiB.
size_t ReceiveWindow() {
  size_t max = Settings().rcv_max;
  return max == 0 || max > kBuildWindow ? kBuildWindow : max;
}

size_t SendBuffer() {
  size_t max = Settings().snd_max;
  return max == 0 || max > kBuildSendBuffer ? kBuildSendBuffer : max;
}

// An IPv4-mapped IPv6 address comes out as plain IPv4. For IPv6, four bytes at a time form one
// word in network order: 20 01 0d b8 becomes 0x20010db8, then lwip_htonl.
ip_addr_t ToLwip(const base::IPAddr& in) {
  ip_addr_t out;
  base::IPAddr a = in.Unmap();
  if (a.Is4()) {
    auto b = a.bytes4();
    IP_ADDR4(&out, b[0], b[1], b[2], b[3]);
  } else {
    auto b = a.bytes16();
    auto word = [&](int i) {
      return lwip_htonl((uint32_t{b[i]} << 24) | (uint32_t{b[i + 1]} << 16) |
                        (uint32_t{b[i + 2]} << 8) | uint32_t{b[i + 3]});
    };
    IP_ADDR6(&out, word(0), word(4), word(8), word(12));
  }
  return out;
}

// The reverse of ToLwip: each word is brought to host order and split from the top byte down, so
// 0x0a000001 gives 10.0.0.1.
base::IPAddr FromLwip(const ip_addr_t& a) {
  if (IP_IS_V4_VAL(a)) {
    uint32_t v = lwip_ntohl(ip_2_ip4(&a)->addr);
    return base::IPAddr::V4(uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
  }
  std::array<uint8_t, 16> b{};
  const ip6_addr_t* a6 = ip_2_ip6(&a);
  for (int i = 0; i < 4; i++) {
    uint32_t w = lwip_ntohl(a6->addr[i]);
    b[i * 4] = uint8_t(w >> 24);
    b[i * 4 + 1] = uint8_t(w >> 16);
    b[i * 4 + 2] = uint8_t(w >> 8);
    b[i * 4 + 3] = uint8_t(w);
  }
  return base::IPAddr::V6(b);
}

std::string ErrText(err_t e) {
  switch (e) {
    case ERR_OK:
      return "no error";
    case ERR_MEM:
      return "out of memory";
    case ERR_BUF:
      return "buffer error";
    case ERR_TIMEOUT:
      return "timed out";
    case ERR_RTE:
      return "no route to host";
    case ERR_INPROGRESS:
      return "operation in progress";
    case ERR_VAL:
      return "invalid value";
    case ERR_WOULDBLOCK:
      return "operation would block";
    case ERR_USE:
      return "address already in use";
    case ERR_ALREADY:
      return "already connecting";
    case ERR_ISCONN:
      return "already connected";
    case ERR_CONN:
      return "not connected";
    case ERR_IF:
      return "low-level interface error";
    case ERR_ABRT:
      return "connection aborted";
    case ERR_RST:
      return "connection reset by peer";
    case ERR_CLSD:
      return "connection closed";
    case ERR_ARG:
      return "invalid argument";
    default:
      return fmt::format("lwIP error {}", int(e));
  }
}

}  // namespace internal

using internal::CoreLock;
using internal::Settings;

namespace {

std::mutex& HandleMutex() {
  static std::mutex mu;
  return mu;
}

std::weak_ptr<Stack>& Current() {
  static std::weak_ptr<Stack> w;
  return w;
}

std::once_flag lwip_once;

}  // namespace

// Current holds a weak_ptr, so it never keeps the Stack alive by itself. Once the last handle has
// gone, the next call makes a new Stack and timer thread, but lwIP and the settings carry over
// because call_once does not run again. The handle mutex is taken before the core lock, so a
// caller must not hold the core lock here.
std::shared_ptr<Stack> Stack::Get() {
  std::lock_guard<std::mutex> g(HandleMutex());
  if (auto s = Current().lock()) return s;
  std::call_once(lwip_once, [] {
    CoreLock lk;
    lwip_init();
    internal::InitPcbRecords();
  });
  std::shared_ptr<Stack> s(new Stack());
  Current() = s;
  return s;
}

Stack::Stack() {
  timers_ = std::jthread([this](std::stop_token stop) { RunTimers(stop); });
}

Stack::~Stack() {
  timers_.request_stop();
  {
    // The stop is requested before this lock is taken, so the timer thread either sees it when it
    // checks or is already waiting when notified. The scope ends before the join because the
    // thread needs the lock to wake up. For the same reason the last handle must not be dropped
    // under the core lock.
    CoreLock lk;
    internal::TimerWake().notify_all();
  }
  timers_.join();
}

void Stack::RunTimers(std::stop_token stop) {
  base::NameThisThread("netstack timer");
  CoreLock lk;
  while (!stop.stop_requested()) {
    sys_check_timeouts();
    // Sleep until the next lwIP timeout, at most one TCP timer interval (a
    // timeout registered meanwhile is never further away than that).
    u32_t sleep = sys_timeouts_sleeptime();
    if (sleep > TCP_TMR_INTERVAL) sleep = TCP_TMR_INTERVAL;
    // A timeout is already due, so it is run at once without giving up the lock.
    if (sleep == 0) continue;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(sleep);
    lk.Wait(internal::TimerWake(), until, [&] { return stop.stop_requested(); });
  }
}

// Equal sizes pass, but 4096/1024/8192 fails because the default is below the minimum. A maximum
// above the build's window is stored and reported as given; ReceiveWindow cuts it down when it is
// read.
base::Status Stack::SetTCPReceiveBufferRange(BufferRange r) {
  if (r.Min == 0 || r.Min > r.Default || r.Default > r.Max) {
    return base::Failf("invalid buffer range {}/{}/{}", r.Min, r.Default, r.Max);
  }
  CoreLock lk;
  Settings().rcv_min = r.Min;
  Settings().rcv_default = r.Default;
  Settings().rcv_max = r.Max;
  return base::Ok();
}

base::Status Stack::SetTCPSendBufferRange(BufferRange r) {
  if (r.Min == 0 || r.Min > r.Default || r.Default > r.Max) {
    return base::Failf("invalid buffer range {}/{}/{}", r.Min, r.Default, r.Max);
  }
  CoreLock lk;
  Settings().snd_min = r.Min;
  Settings().snd_default = r.Default;
  Settings().snd_max = r.Max;
  return base::Ok();
}

base::Status Stack::SetTCPMaxRTO(base::Duration d) {
  // With a 50 ms tick, 25 ms is refused and 50 ms is accepted.
  if (d < internal::kSlowTick) {
    return base::Failf("a retransmission bound below the stack's {} ms tick", TCP_SLOW_INTERVAL);
  }
  CoreLock lk;
  Settings().max_rto = d;
  return base::Ok();
}

base::Status Stack::SetTCPRecovery(int flags) {
  if (flags != kRecoveryNone) {
    return base::Failf(
        "recovery options {:#x} are not available: the stack has no RACK loss detection", flags);
  }
  CoreLock lk;
  Settings().recovery = flags;
  return base::Ok();
}

base::Status Stack::SetTCPCongestionControl(std::string_view name) {
  // The match is exact, so "Reno" is refused just like "cubic".
  if (name != "reno") {
    return base::Failf("congestion control \"{}\" is not available: the stack has reno only", name);
  }
  CoreLock lk;
  Settings().congestion = std::string(name);
  return base::Ok();
}

BufferRange Stack::TCPReceiveBufferRange() const {
  CoreLock lk;
  return {Settings().rcv_min, Settings().rcv_default, Settings().rcv_max};
}

BufferRange Stack::TCPSendBufferRange() const {
  CoreLock lk;
  return {Settings().snd_min, Settings().snd_default, Settings().snd_max};
}

base::Duration Stack::TCPMaxRTO() const {
  CoreLock lk;
  return Settings().max_rto;
}

int Stack::TCPRecovery() const {
  CoreLock lk;
  return Settings().recovery;
}

std::string Stack::TCPCongestionControl() const {
  CoreLock lk;
  // The string is copied before the lock is released, so a later setter cannot change what the
  // caller holds.
  return Settings().congestion;
}

size_t Stack::MaxReceiveWindow() { return internal::kBuildWindow; }
size_t Stack::MaxSendBuffer() { return internal::kBuildSendBuffer; }

}  // namespace netstack

// ---- Platform functions lwIP calls ----

extern "C" {

// The steady clock keeps lwIP's timers unaffected by changes to the wall clock. The 32-bit
// millisecond count wraps after about 49.7 days, which lwIP allows for by comparing differences.
u32_t sys_now(void) {
  using namespace std::chrono;
  return u32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void netstack_assert_core_locked(void) {
  if (!netstack::internal::CoreHeld()) {
    std::fprintf(stderr, "netstack: lwIP entered without the core lock\n");
    std::abort();
  }
}

void netstack_assert_failed(const char* message, int line, const char* file) {
  std::fprintf(stderr, "netstack: lwIP assertion failed at %s:%d: %s\n", file, line, message);
  std::abort();
}

uint32_t netstack_rand(void) {
  uint32_t v = 0;
  // getrandom can fail when a signal interrupts it, so the call is repeated until all four bytes
  // are filled.
  while (getrandom(&v, sizeof v, 0) != sizeof v) {
  }
  return v;
}

}  // extern "C"
