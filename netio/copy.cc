/*
 * Moves bytes between two connections until the sender's stream ends. Relay runs one Copy per
 * direction, a to b on a task and b to a on the caller's thread, and how the second one ends
 * decides whether a is closed at once or only half-closed. It returns after the task has finished.
 */
#include "netio/copy.h"

#include <array>

namespace netio {

base::Result<int64_t> Copy(Conn& dst, Conn& src, std::string_view prefix) {
  int64_t total = 0;
  if (!prefix.empty()) {
    auto w = dst.Write(prefix);
    if (!w) return base::Fail(w.error());
    total += static_cast<int64_t>(prefix.size());
  }
  std::array<char, 32 << 10> buf;
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) return total;
    auto w = dst.Write(buf.data(), *n);
    if (!w) return base::Fail(w.error());
    total += static_cast<int64_t>(*n);
  }
}

}  // namespace netio

#include "base/sync.h"

namespace netio {

void Relay(const std::shared_ptr<Conn>& a, std::string a_prefix, const std::shared_ptr<Conn>& b,
           EndOfB end_of_b) {
  base::TaskGroup tasks;
  auto started = tasks.Go("relay", [a, b, prefix = std::move(a_prefix)] {
    (void)Copy(*b, *a, prefix);
    (void)HalfClose(b);
  });
  if (!started) {
    (void)a->Close();
    (void)b->Close();
    return;
  }
  // A broken direction ends both: only a clean end is passed on as such.
  auto copied = Copy(*a, *b);
  if (copied && end_of_b == EndOfB::kHalfCloseA) {
    (void)HalfClose(a);
  } else {
    (void)a->Close();
  }
  // Closing a above wakes a task blocked reading it; after a half-close the wait may last until
  // a's own stream ends.
  tasks.Wait();
  (void)a->Close();
  (void)b->Close();
}

}  // namespace netio
