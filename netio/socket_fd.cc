// The shared non-blocking descriptor: in-flight counting, waits and wakes.
#include "netio/socket_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "netio/conn.h"
#include "netio/errors.h"

namespace netio::detail {

namespace {

// One eventfd per thread, made on first use and closed when the thread ends.
// A thread waits on at most one socket at a time, so its eventfd is listed
// with at most one SocketFD.
struct ThreadWaker {
  int fd = -1;
  int err = 0;  // why the eventfd could not be made
  ThreadWaker() {
    fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) err = errno;
  }
  ~ThreadWaker() {
    if (fd >= 0) ::close(fd);
  }
};

const ThreadWaker& ThisThreadWaker() {
  thread_local ThreadWaker w;
  return w;
}

// A read resets the eventfd's counter to zero, and the next one fails with EAGAIN because the
// descriptor is non-blocking, which ends the loop.
void Drain(int efd) {
  uint64_t v;
  while (::read(efd, &v, sizeof v) > 0) {
  }
}

// A zero time point means no deadline.
bool Passed(base::SteadyTime deadline) {
  return deadline != base::SteadyTime{} && std::chrono::steady_clock::now() >= deadline;
}

}  // namespace

SocketFD::~SocketFD() {
  if (fd_ >= 0) ::close(fd_);
}

// Needs mu_ held. Being shut takes precedence over a passed deadline.
base::Error SocketFD::CheckLocked(Dir dir, bool check_deadline) const {
  if (shut_) return shut_;
  if (check_deadline && Passed(dir == Dir::kRead ? read_deadline_ : write_deadline_)) {
    return ErrTimeout;
  }
  return {};
}

// The check and the count happen under one lock, so Shut either makes this call fail or sees it in
// flight and leaves the descriptor open.
base::Result<SocketFD::Use> SocketFD::Enter(Dir dir, bool check_deadline) {
  std::lock_guard lk(mu_);
  if (base::Error e = CheckLocked(dir, check_deadline)) return std::unexpected(e);
  ++in_flight_;
  return Use(this);
}

void SocketFD::Leave() {
  int to_close = -1;
  {
    std::lock_guard lk(mu_);
    // The last call out after a Shut closes the descriptor. The exchange to -1 hands the number to
    // one closer, and the close itself runs outside the lock.
    if (--in_flight_ == 0 && shut_ && fd_ >= 0) to_close = std::exchange(fd_, -1);
  }
  if (to_close >= 0) ::close(to_close);
}

base::Status SocketFD::Wait(const Use& use, Dir dir) {
  const ThreadWaker& waker = ThisThreadWaker();
  if (waker.fd < 0) return std::unexpected(SysError("eventfd", waker.err));
  const int efd = waker.fd;
  base::SteadyTime deadline;
  {
    std::lock_guard lk(mu_);
    // Checking and listing under one lock prevents a lost wake: a Shut before this is seen here,
    // and a later one writes the eventfd. That write stays pending, so ppoll returns at once even
    // if it came first.
    if (base::Error e = CheckLocked(dir, true)) return std::unexpected(e);
    deadline = dir == Dir::kRead ? read_deadline_ : write_deadline_;
    waiters_.insert(efd);
  }
  pollfd fds[2] = {
      {use.fd(), static_cast<short>(dir == Dir::kRead ? POLLIN : POLLOUT), 0},
      {efd, POLLIN, 0},
  };
  timespec ts{};
  timespec* tsp = nullptr;
  if (deadline != base::SteadyTime{}) {
    // ppoll takes a relative time, so a deadline that has just passed becomes zero, not negative.
    // With 1.5 s left, tv_sec is 1 and tv_nsec 500000000.
    auto left = std::max(deadline - std::chrono::steady_clock::now(), base::Duration::zero());
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    ts.tv_sec = secs.count();
    ts.tv_nsec = (left - secs).count();
    tsp = &ts;
  }
  int n = ::ppoll(fds, 2, tsp, nullptr);
  int poll_errno = errno;
  base::Error err;
  {
    std::lock_guard lk(mu_);
    waiters_.erase(waiters_.find(efd));
    err = CheckLocked(dir, true);
  }
  // Nobody writes this eventfd once it is off the list; clear what came.
  Drain(efd);
  if (err) return std::unexpected(err);
  // A signal counts as a wake. A timeout (n == 0) normally shows up as ErrTimeout from the check
  // above.
  if (n < 0 && poll_errno != EINTR) return std::unexpected(SysError("poll", poll_errno));
  return {};
}

// Needs mu_ held, which keeps the listed eventfds open: their threads cannot leave Wait without
// taking it.
void SocketFD::WakeAllLocked() {
  const uint64_t one = 1;
  for (int efd : waiters_) {
    [[maybe_unused]] ssize_t r = ::write(efd, &one, sizeof one);
  }
}

bool SocketFD::Shut(const base::Error& why) {
  int to_close = -1;
  {
    std::lock_guard lk(mu_);
    if (shut_) return false;
    // Set before the wake, so woken threads find the reason when they recheck.
    shut_ = why;
    WakeAllLocked();
    if (in_flight_ == 0 && fd_ >= 0) to_close = std::exchange(fd_, -1);
  }
  if (to_close >= 0) ::close(to_close);
  return true;
}

bool SocketFD::IsShut() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(shut_);
}

base::Error SocketFD::ShutReason() const {
  std::lock_guard lk(mu_);
  return shut_;
}

void SocketFD::SetDeadline(Dir dir, base::SteadyTime t) {
  std::lock_guard lk(mu_);
  (dir == Dir::kRead ? read_deadline_ : write_deadline_) = t;
  // Wakes both directions. A waiter returns success, its caller retries the system call, and the
  // next Wait picks up the new deadline.
  WakeAllLocked();
}

int SocketFD::Release() {
  std::lock_guard lk(mu_);
  if (shut_ || in_flight_ != 0) return -1;
  // Leaves -1 behind, so the destructor does not close a descriptor that now belongs to the
  // caller.
  return std::exchange(fd_, -1);
}

int SocketFD::RawFD() const {
  std::lock_guard lk(mu_);
  return fd_;
}

}  // namespace netio::detail
