// Element recycling, the crypto queue and in-order delivery.
#include "wireguard/queue.h"

namespace wireguard {

std::unique_ptr<Element> ElementPool::Get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto e = std::move(free_.back());
      free_.pop_back();
      return e;
    }
  }
  auto e = std::make_unique<Element>();
  e->buf.reserve(buffer_size_);
  return e;
}

void ElementPool::Put(std::unique_ptr<Element> e) {
  if (!e) return;
  e->peer.reset();
  e->keypair.reset();
  e->done = e->ok = e->outbound = e->low_priority = false;
  e->offset = e->size = e->plain_size = 0;
  e->counter = 0;
  if (e->buf.capacity() > buffer_size_) {
    // Grown for a datagram larger than a packet of the interface's MTU:
    // kept, a burst of those would pin its whole size once per element.
    std::vector<uint8_t>().swap(e->buf);
    e->buf.reserve(buffer_size_);
  }
  std::lock_guard lk(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(e));
}

size_t ElementPool::RetainedBytes() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& e : free_) n += e->buf.capacity();
  return n;
}

bool CryptoQueue::Push(Element* e, bool wait) {
  return PushAll(std::span<Element* const>(&e, 1), wait) == 1;
}

void CryptoQueue::WakeLocked() {
  // Waking a thread costs the producer a system call, and the producer is
  // the single reader of the interface or the socket: wake only for work
  // the awake workers cannot take at once.
  int awake = workers_ - sleepers_;
  if (sleepers_ > 0 && CountLocked() > static_cast<size_t>(awake < 0 ? 0 : awake))
    not_empty_.notify_one();
}

size_t CryptoQueue::PushAll(std::span<Element* const> es, bool wait) {
  size_t taken = 0;
  std::unique_lock lk(mu_);
  for (Element* e : es) {
    if (wait && CountLocked() >= cap_) {
      not_empty_.notify_all();  // full: everyone to work
      not_full_.wait(lk, [&] { return closed_ || CountLocked() < cap_; });
    }
    if (closed_ || CountLocked() >= cap_) break;
    (e->low_priority ? low_ : q_).push_back(e);
    ++taken;
    WakeLocked();
  }
  size_.store(CountLocked(), std::memory_order_relaxed);
  return taken;
}

size_t CryptoQueue::PopSome(Element** out, size_t max) {
  // About 20 us of spinning: less than a sleep and a wake-up cost.
  for (int i = 0; i < 2000 && size_.load(std::memory_order_relaxed) == 0; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  size_t n = 0;
  {
    std::unique_lock lk(mu_);
    if (!closed_ && CountLocked() == 0) {
      ++sleepers_;
      not_empty_.wait(lk, [&] { return closed_ || CountLocked() > 0; });
      --sleepers_;
    }
    while (n < max && !q_.empty()) {
      out[n++] = q_.front();
      q_.pop_front();
    }
    if (n == 0 && max > 0 && !low_.empty()) {
      out[n++] = low_.front();
      low_.pop_front();
    }
    size_.store(CountLocked(), std::memory_order_relaxed);
    // Still more than this worker took: pass the wake along.
    if (CountLocked() > 0) WakeLocked();
  }
  if (n == 1) {
    not_full_.notify_one();
  } else if (n > 1) {
    not_full_.notify_all();
  }
  return n;
}

void CryptoQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  not_empty_.notify_all();
  not_full_.notify_all();
}

bool OrderedQueue::Push(Element* e, size_t limit) {
  std::lock_guard lk(mu_);
  if (q_.size() >= limit) return false;
  q_.push_back(e);
  size_.store(q_.size(), std::memory_order_relaxed);
  return true;
}

bool OrderedQueue::PushWaiting(Element* e, const std::atomic<bool>& go_on,
                               const std::atomic<bool>* also_go_on) {
  std::unique_lock lk(mu_);
  if (q_.size() >= kPeerQueueLimit) {
    ++waiters_;
    not_full_.wait(lk, [&] {
      return q_.size() < kPeerQueueLimit || !go_on.load() || (also_go_on && !also_go_on->load());
    });
    --waiters_;
    if (q_.size() >= kPeerQueueLimit) return false;
  }
  q_.push_back(e);
  size_.store(q_.size(), std::memory_order_relaxed);
  return true;
}

void OrderedQueue::WakeWaiters() {
  std::lock_guard lk(mu_);
  not_full_.notify_all();
}

std::vector<Element*> OrderedQueue::TakeHeadLocked() {
  std::vector<Element*> out;
  while (!q_.empty() && q_.front()->done) {
    out.push_back(q_.front());
    q_.pop_front();
  }
  size_.store(q_.size(), std::memory_order_relaxed);
  if (out.empty()) {
    delivering_ = false;
  } else if (waiters_ > 0) {
    not_full_.notify_all();
  }
  return out;
}

std::vector<Element*> OrderedQueue::Finish(Element* e) {
  std::lock_guard lk(mu_);
  e->done = true;
  if (delivering_) return {};
  delivering_ = true;
  return TakeHeadLocked();
}

std::vector<Element*> OrderedQueue::Next() {
  std::lock_guard lk(mu_);
  return TakeHeadLocked();
}

}  // namespace wireguard
