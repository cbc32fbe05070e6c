// Commands: work that changes the daemon's membership or overlay, run one
// at a time on the supervising task.
//
// A submitter offers a command on an unbuffered queue: the offer completes
// only when the supervising task takes it, which it does only while it waits
// between passes, so a command never overtakes or overlaps a pass. The
// answer comes back through a one-slot reply, so the work can finish even
// when its submitter stopped waiting.
//
// The queue is also where the supervising task sleeps: one lock and one
// condition variable for an offered command, a change notification, the
// poll timer and the end of the daemon's context.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace dovand {

// The answer to a submission the supervising task will not take.
inline const base::Error ErrStopping = base::NewSentinel("the daemon is stopping");

using Work = std::function<base::Status(const base::Context&)>;

// One answer, written once, never waited on by the writer.
class Reply {
 public:
  void Put(base::Status st);
  // Waits for the answer or the end of ctx (then ctx's error).
  base::Status Wait(const base::Context& ctx);

 private:
  std::mutex mu_;  // guards result_
  std::condition_variable cv_;
  std::optional<base::Status> result_;
};

struct Command {
  base::Context ctx;  // the submitter's
  Work run;
  std::shared_ptr<Reply> reply;
};

class CommandQueue {
 public:
  // daemon is the daemon's context: its end stops offers and wakes the
  // supervising task.
  CommandQueue(base::Context daemon, base::Clock& clock);
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Runs work on the supervising task and answers its error, ErrStopping
  // once the daemon context has ended, or ctx's error.
  base::Status Submit(const base::Context& ctx, Work work);

  enum class Woke { kCommand, kChange, kTimer, kDone };
  // The supervising task's wait: for a command (put in *out), a change
  // notification (when changes is set), the deadline (when given) or the
  // end of the daemon context. A change notified before the wait counts.
  Woke Wait(std::optional<base::SteadyTime> deadline, bool changes, Command* out);
  // Runs a taken command with a context that the daemon's end also cancels.
  void Execute(Command cmd);

  // A change notification of the hosted change watch; one stays pending.
  void NotifyChange();
  // Drops a pending change notification.
  void ClearChange();

 private:
  base::Context daemon_;
  base::Clock& clock_;

  std::mutex mu_;  // guards the fields below; held only for the hand-over
  std::condition_variable cv_;
  std::optional<Command> offered_;  // at most one offer at a time
  uint64_t offer_seq_ = 0;          // names the offer in offered_
  uint64_t taken_seq_ = 0;          // the last offer taken
  bool change_ = false;
  base::Context::Registration daemon_done_;
};

}  // namespace dovand
