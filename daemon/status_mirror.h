// The status mirror: the latest status document a local program hands the
// daemon goes to the hosted control plane of the running network, where the
// network's other devices read the whole fleet's documents back.
//
// Pushes are paced per network: one at once when the lane has not pushed
// yet, when the document's state key moved or when it says the machine is
// going to sleep; otherwise at most one per floor (a deferred push takes
// the latest document when its timer fires). Never two at once on a lane:
// a push asked for meanwhile is owed and goes out one full floor after the
// running one ends, as does a retry after a failed push.
//
// The state key of a document: per row of "rows", its "name", 0x1F, its
// "state", 0x1F and its "citizen_state"; these texts sorted and joined with
// 0x1E. A document of another shape has no key and leaves the remembered
// key as it was.
//
// Threads: Offer runs on control connections; pushes run on tasks of the
// mirror or on the clock's timer threads. mu_ (a leaf) guards the document,
// the key and the lanes, and is never held across a store call or a
// timer's Stop. Close ends the pushes (its context), stops the timers and
// joins the tasks; the mirror's context is the daemon's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace dovand {

// The limit of one push.
inline constexpr base::Duration kStatusPushTimeout = base::seconds(30);

// What a network's store offers the mirror (the hosted client does).
class StatusStore {
 public:
  virtual ~StatusStore() = default;
  virtual std::string NetworkID() const = 0;
  virtual base::Status PutStatus(const base::Context& ctx, std::string_view device_id,
                                 std::string_view doc) = 0;
  virtual base::Result<std::string> FleetStatus(const base::Context& ctx) = 0;
};

struct StatusTarget {
  std::string device_id;
  std::shared_ptr<StatusStore> store;
};

// The state key of a document, none for a document of another shape.
std::optional<std::string> StatusDocState(std::string_view doc);

class StatusMirror : public std::enable_shared_from_this<StatusMirror> {
 public:
  struct Config {
    base::Context ctx;       // ends every push
    base::Duration floor{};  // the change floor; 30 s when 0
    std::function<std::vector<StatusTarget>()> targets;
    std::function<void(std::string_view)> logf;
    base::Clock* clock = nullptr;  // SystemClock() when null
  };
  static std::shared_ptr<StatusMirror> New(Config cfg);
  ~StatusMirror();

  // True when the document was taken (there is a target); false when there
  // is no hosted network, and the document is not kept.
  bool Offer(const std::string& doc);
  // Ends the pushes, stops the timers and joins the tasks. Later offers are
  // still taken but push nothing.
  void Close();

  // Test reads: whether a lane exists for the network, and the tasks
  // running now.
  bool HasLane(const std::string& network_id) const;
  size_t PushesRunning() { return tasks_.Running(); }

 private:
  struct Lane {
    std::optional<base::SteadyTime> last_push;  // when the last push began
    bool pushing = false;
    bool again = false;                  // another push is owed
    std::shared_ptr<base::Timer> timer;  // a pending deferred push
    uint64_t timer_seq = 0;              // which arming the timer is
  };

  explicit StatusMirror(Config cfg);

  bool stateMoved(const std::string& doc);  // with mu_ held
  void schedule(const StatusTarget& t, bool immediate);
  // With mu_ held: marks the lane pushing and gives the document to push;
  // a pending timer is handed to `stale` to be stopped after mu_ is let go.
  std::string begin(Lane& lane, std::vector<std::shared_ptr<base::Timer>>& stale);
  // With mu_ held: arms the lane's deferred push after d.
  void arm(const std::string& network_id, Lane& lane, const StatusTarget& t, base::Duration d);
  void push(const StatusTarget& t, const std::string& doc);
  void flush(const StatusTarget& stale, uint64_t seq);
  std::optional<StatusTarget> targetFor(const std::string& network_id) const;

  const Config cfg_;
  base::Clock& clock_;
  const base::Duration floor_;
  base::TaskGroup tasks_;

  mutable std::mutex mu_;  // guards the fields below
  std::optional<std::string> doc_;
  std::map<std::string, Lane> lanes_;
  std::string state_;
  bool state_seen_ = false;
  bool closed_ = false;
};

}  // namespace dovand
