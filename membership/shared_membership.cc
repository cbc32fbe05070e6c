// The copy-on-write membership record.
#include "membership/shared_membership.h"

#include <utility>

namespace membership {

// Starting from a default record means Load has something to return before the first Store.
SharedMembership::SharedMembership() : current_(std::make_shared<const Membership>()) {}

SharedMembership::SharedMembership(Membership membership)
    : current_(std::make_shared<const Membership>(std::move(membership))) {}

std::shared_ptr<const Membership> SharedMembership::Load() const {
  std::lock_guard lock(mu_);
  return current_;
}

void SharedMembership::Store(Membership membership) {
  // Built before the lock is taken, so readers don't wait for the allocation.
  auto next = std::make_shared<const Membership>(std::move(membership));
  std::lock_guard lock(mu_);
  current_ = std::move(next);
}

void SharedMembership::Update(const std::function<void(Membership&)>& change) {
  std::lock_guard lock(mu_);
  // Edits go to a copy since readers may still hold the current record. A change that calls back
  // into this object would lock mu_ twice.
  Membership next = *current_;
  change(next);
  current_ = std::make_shared<const Membership>(std::move(next));
}

}  // namespace membership
