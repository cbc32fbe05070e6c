// The drain window, Stop over many doors, Close and Group.
#include "drain/drain.h"

#include <atomic>
#include <thread>

#include "base/sync.h"

namespace drain {
namespace {
// Stops a set of doors together and bounds the time that takes. The process-wide window is one
// atomic nanosecond count; Budget and Deadline read it at call time, so a later SetWindow does not
// move contexts already handed out. Stop does the work under the caller's context, Close runs it
// in a fresh window, and Group forwards to it with a newly fetched door list.
std::atomic<int64_t> window_ns{
    std::chrono::duration_cast<base::nanoseconds>(kDefaultWindow).count()};
}  // namespace

base::Duration Window() { return base::nanoseconds(window_ns.load()); }

void SetWindow(base::Duration d) {
  if (d.count() > 0) window_ns.store(d.count());
}

base::Duration Budget() { return Window() + kTail; }

std::pair<base::Context, base::CancelFunc> Deadline(base::Clock& clock) {
  return base::WithTimeout(base::Context::Background(), Window(), clock);
}

base::Status Stop(const base::Context& ctx, const Doors& doors) {
  Doors live;
  for (const auto& d : doors) {
    if (d) live.push_back(d);
  }
  if (live.empty()) return {};
  for (const auto& d : live) d->StopAccepting();
  // One slot per live door lets each task write only its own element without a lock, and keeps
  // door order whichever task ends first.
  std::vector<base::Error> errs(live.size());
  std::vector<std::thread> tasks;
  tasks.reserve(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    tasks.emplace_back([&, i] {
      base::NameThisThread("drain");
      if (auto st = live[i]->Drain(ctx); !st) errs[i] = st.error();
    });
  }
  for (auto& t : tasks) t.join();
  if (base::Error e = base::Join(std::move(errs))) return std::unexpected(e);
  return {};
}

base::Status Close(const Doors& doors) {
  auto [ctx, cancel] = Deadline();
  auto st = Stop(ctx, doors);
  cancel();
  return st;
}

void Group::StopAccepting() {
  for (const auto& d : doors_()) {
    if (d) d->StopAccepting();
  }
}

base::Status Group::Drain(const base::Context& ctx) { return Stop(ctx, doors_()); }

}  // namespace drain
