// The command queue: the offer, the take, the run and the reply.
#include "daemon/commands.h"

#include <utility>

namespace dovand {

// Hands work from submitting threads to the supervising task and brings its status back. A
// submitter waits for the single slot, places its command, waits until it is taken and then waits
// on the reply. The supervising task loops over Wait and Execute. Sequence numbers tell a
// submitter whether its own offer was taken.
void Reply::Put(base::Status st) {
  std::lock_guard lock(mu_);
  if (!result_) result_ = std::move(st);
  cv_.notify_all();
}

base::Status Reply::Wait(const base::Context& ctx) {
  auto reg = ctx.OnDone([this] {
    // Taking the lock before notifying prevents a lost wakeup between the waiter's check and its
    // sleep.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value() || ctx.Done(); });
  // An answer wins over a context that ended at the same moment.
  if (result_) return *result_;
  return base::Fail(ctx.Err());
}

CommandQueue::CommandQueue(base::Context daemon, base::Clock& clock)
    : daemon_(std::move(daemon)), clock_(clock) {
  daemon_done_ = daemon_.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

CommandQueue::~CommandQueue() { daemon_done_.Reset(); }

base::Status CommandQueue::Submit(const base::Context& ctx, Work work) {
  auto reply = std::make_shared<Reply>();
  {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Wait for the slot, then for the take.
    cv_.wait(lock, [&] { return !offered_ || ctx.Done() || daemon_.Done(); });
    if (daemon_.Done()) return base::Fail(ErrStopping);
    if (ctx.Done()) return base::Fail(ctx.Err());
    const uint64_t mine = ++offer_seq_;
    offered_ = Command{ctx, std::move(work), reply};
    cv_.notify_all();
    // The slot being empty proves nothing, as another offer may fill it at once. If mine is 7, a
    // taken_seq_ of 7 or more means it was taken.
    cv_.wait(lock, [&] { return taken_seq_ >= mine || ctx.Done() || daemon_.Done(); });
    if (taken_seq_ < mine) {
      // Not taken: withdraw it, so it never runs.
      offered_.reset();
      cv_.notify_all();
      if (daemon_.Done()) return base::Fail(ErrStopping);
      return base::Fail(ctx.Err());
    }
  }
  return reply->Wait(ctx);
}

CommandQueue::Woke CommandQueue::Wait(std::optional<base::SteadyTime> deadline, bool changes,
                                      Command* out) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return offered_.has_value() || (changes && change_) || daemon_.Done(); };
  bool woke =
      deadline ? clock_.WaitUntil(lock, cv_, *deadline, ready) : (cv_.wait(lock, ready), true);
  // The daemon's end comes first, so a command still on offer is left for its submitter to
  // withdraw.
  if (daemon_.Done()) return Woke::kDone;
  if (!woke) return Woke::kTimer;
  if (offered_) {
    *out = std::move(*offered_);
    offered_.reset();
    taken_seq_ = offer_seq_;
    cv_.notify_all();
    return Woke::kCommand;
  }
  change_ = false;
  return Woke::kChange;
}

void CommandQueue::Execute(Command cmd) {
  auto [run_ctx, cancel] = base::WithCancel(cmd.ctx);
  // The submitter's end and the daemon's end both cancel the running work.
  auto reg = daemon_.OnDone(cancel);
  base::Status st = cmd.run ? cmd.run(run_ctx) : base::Ok();
  cmd.reply->Put(std::move(st));
  reg.Reset();
  cancel();
}

void CommandQueue::NotifyChange() {
  std::lock_guard lock(mu_);
  change_ = true;
  cv_.notify_all();
}

void CommandQueue::ClearChange() {
  std::lock_guard lock(mu_);
  change_ = false;
}

}  // namespace dovand
