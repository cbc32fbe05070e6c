// SharedMembership: the one Membership record that the daemon and the
// syncer share, published copy-on-write.
//
// The syncer's pass changes the record (the network document it read, this
// device's role, its own document after a write) while the daemon's control
// socket threads read it. Readers take a snapshot with Load and use it
// outside any lock; writers publish a new whole record, so a reader never
// sees half of a change and an old snapshot stays valid for as long as its
// holder keeps it.
//
// Writers are the daemon's supervising thread and the passes it runs, one at
// a time; Update applies a change to the current record under the lock, so
// two writers never lose each other's change. The lock is a leaf: it is
// held only to copy or swap the record, never across a call out.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "membership/membership.h"

namespace membership {

class SharedMembership {
 public:
  SharedMembership();
  explicit SharedMembership(Membership membership);

  // The current record; never null.
  std::shared_ptr<const Membership> Load() const;
  // Publishes a whole new record.
  void Store(Membership membership);
  // Publishes a copy of the current record with change applied. change runs
  // under the lock and must only edit the record it is given.
  void Update(const std::function<void(Membership&)>& change);

 private:
  mutable std::mutex mu_;  // guards current_; a leaf lock
  std::shared_ptr<const Membership> current_;
};

}  // namespace membership
