// A non-blocking socket descriptor shared by the threads that use it.
//
// Every kernel connection, listener and UDP socket holds one SocketFD. A
// call on it enters (counted in flight), tries its system call, and when the
// call would block waits in poll() on the socket and on the calling thread's
// own eventfd; Shut (Close or Abort), a deadline change and a dial's
// Context write the eventfd of every thread waiting, so each wakes at once
// and looks again. The descriptor is closed by Shut when nothing is in
// flight, else by the last call to leave, so no thread ever uses a number
// that was closed and handed out again.
//
// Private to netio.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/error.h"

namespace netio::detail {

enum class Dir { kRead, kWrite };

class SocketFD {
 public:
  // Takes ownership of fd, which must already be non-blocking.
  explicit SocketFD(int fd) : fd_(fd) {}
  ~SocketFD();
  SocketFD(const SocketFD&) = delete;
  SocketFD& operator=(const SocketFD&) = delete;

  // A call in flight; leaving it (destruction) may close the descriptor.
  class Use {
   public:
    explicit Use(SocketFD* s) : s_(s) {}
    Use(Use&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (s_) s_->Leave();
    }
    int fd() const { return s_->fd_; }

   private:
    SocketFD* s_;
  };

  // Enters a call. Fails with ErrClosed (or the Abort reason) once shut, and
  // with ErrTimeout when dir's deadline has passed (check_deadline).
  base::Result<Use> Enter(Dir dir, bool check_deadline = true);

  // Waits (inside a call) until the socket is ready for dir, dir's deadline
  // passes (ErrTimeout), the socket is shut (its reason) or a wake comes.
  // Success only means "try the system call again".
  base::Status Wait(const Use& use, Dir dir);

  // Shuts the socket for good: later and blocked calls fail with why. The
  // first call wins and returns true.
  bool Shut(const base::Error& why);
  bool IsShut() const;
  // The reason given to the first Shut (no error while open).
  base::Error ShutReason() const;

  void SetDeadline(Dir dir, base::SteadyTime t);

  // The descriptor number, or -1 once closed (for UDPConn::fd).
  int RawFD() const;

  // Hands the descriptor to the caller, who then owns it; -1 once shut.
  // Only with nothing in flight.
  int Release();

 private:
  void Leave();
  void WakeAllLocked();
  base::Error CheckLocked(Dir dir, bool check_deadline) const;

  mutable std::mutex mu_;  // guards every field below; never held across poll()
  int fd_;                 // -1 once closed
  int in_flight_ = 0;
  base::Error shut_;  // set once by Shut
  base::SteadyTime read_deadline_{};
  base::SteadyTime write_deadline_{};
  std::multiset<int> waiters_;  // eventfds of the threads inside Wait
};

}  // namespace netio::detail
