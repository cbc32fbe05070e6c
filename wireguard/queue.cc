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
  return std::make_unique<Element>();
}

void ElementPool::Put(std::unique_ptr<Element> e) {
  if (!e) return;
  e->peer.reset();
  e->keypair.reset();
  e->done = e->ok = e->outbound = false;
  e->offset = e->size = e->plain_size = 0;
  e->counter = 0;
  std::lock_guard lk(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(e));
}

bool CryptoQueue::Push(Element* e, bool wait) {
  std::unique_lock lk(mu_);
  if (wait) not_full_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
  if (closed_ || q_.size() >= cap_) return false;
  q_.push_back(e);
  not_empty_.notify_one();
  return true;
}

Element* CryptoQueue::Pop() {
  std::unique_lock lk(mu_);
  not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return nullptr;
  Element* e = q_.front();
  q_.pop_front();
  not_full_.notify_one();
  return e;
}

void CryptoQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  not_empty_.notify_all();
  not_full_.notify_all();
}

bool OrderedQueue::Push(Element* e) {
  std::lock_guard lk(mu_);
  if (q_.size() >= kPeerQueueLimit) return false;
  q_.push_back(e);
  return true;
}

std::vector<Element*> OrderedQueue::TakeHeadLocked() {
  std::vector<Element*> out;
  while (!q_.empty() && q_.front()->done) {
    out.push_back(q_.front());
    q_.pop_front();
  }
  if (out.empty()) delivering_ = false;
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
