// Refusal, LAN counting and live counting on accept, and the guard chains.
#include "engine/doors/listeners.h"

#include <fmt/format.h>

#include "engine/doors/demand.h"

namespace engine {

// The key is used as given, while count unmaps its argument: an address added in mapped form would
// never be found. countIn unmaps before calling.
void LiveByAddr::add(const base::IPAddr& a) {
  std::lock_guard lk(mu_);
  ++n_[a];
}

void LiveByAddr::remove(const base::IPAddr& a) {
  std::lock_guard lk(mu_);
  auto it = n_.find(a);
  if (it == n_.end()) return;
  // The entry goes with its last connection, so the map holds only addresses in use: 2 drops to 1
  // and stays, 1 drops to 0 and is erased.
  if (--it->second <= 0) n_.erase(it);
}

int LiveByAddr::count(const base::IPAddr& a) const {
  std::lock_guard lk(mu_);
  auto it = n_.find(a.Unmap());
  return it == n_.end() ? 0 : it->second;
}

CountedConn::~CountedConn() { release(); }

// Reached from both Close and the destructor; the once flag makes the count drop a single time
// however the connection ends. Clearing release_ frees what it captured.
void CountedConn::release() {
  std::call_once(once_, [this] {
    if (release_) release_();
    release_ = nullptr;
  });
}

base::Status CountedConn::Close() {
  auto st = inner()->Close();
  release();
  return st;
}

std::shared_ptr<netio::Conn> countIn(const std::shared_ptr<LiveByAddr>& live, const base::IPAddr& a,
                                     std::shared_ptr<netio::Conn> c) {
  base::IPAddr ip = a.Unmap();
  live->add(ip);
  // The callback shares ownership of the counter, so a connection may outlive whoever created it
  // and still count itself out.
  return std::make_shared<CountedConn>(std::move(c), [live, ip] { live->remove(ip); });
}

base::IPAddr callerIP(std::string_view remote) {
  auto ap = base::AddrPort::Parse(remote);
  return ap ? ap->ip().Unmap() : base::IPAddr();
}

base::Result<std::shared_ptr<netio::Conn>> CountingListener::Accept() {
  auto c = inner_->Accept();
  if (!c) return c;
  base::IPAddr ip = callerIP((*c)->RemoteAddr().String());
  // A connection whose remote address doesn't parse is handed on uncounted, not refused.
  if (!ip.IsValid()) return c;
  return countIn(live_, ip, std::move(*c));
}

// A refused connection is closed and the loop accepts the next, so the caller sees only admitted
// connections or the inner listener's error.
base::Result<std::shared_ptr<netio::Conn>> DeniedListener::Accept() {
  for (;;) {
    auto c = inner_->Accept();
    if (!c) return c;
    std::string remote = (*c)->RemoteAddr().String();
    Refusal r = test_(remote);
    if (!r.refused) return c;
    if (log_) log_(fmt::format("refused {} from {}: {}", r.deviceID, remote, r.reason));
    (void)(*c)->Close();
  }
}

base::Result<std::shared_ptr<netio::Conn>> LaneCountedListener::Accept() {
  auto c = inner_->Accept();
  if (!c) return c;
  return count_(std::move(*c));
}

// A caller that can't be identified is admitted, since only a known id can be in denied. The id is
// returned either way.
Refusal GuardSet::refused(std::string_view remote) const {
  std::string id = peerOf ? peerOf(remote) : std::string();
  if (!id.empty() && denied.count(id)) return {id, kDeniedReason, true};
  return {id, {}, false};
}

// denied is tested first, so a peer in both sets is refused with the denied reason.
Refusal GuardSet::refusedAtService(std::string_view remote) const {
  std::string id = peerOf ? peerOf(remote) : std::string();
  if (!id.empty() && denied.count(id)) return {id, kDeniedReason, true};
  if (!id.empty() && fenced.count(id)) return {id, kFencedReason, true};
  return {id, {}, false};
}

// Refusal is the innermost layer, so a refused connection neither raises demand nor reaches the
// LAN count. Whether that layer is needed is decided once, here: the sets must be filled before a
// listener is guarded, as one wrapped while they are empty never tests its callers.
std::shared_ptr<netio::Listener> GuardSet::chain(std::shared_ptr<netio::Listener> l,
                                                 bool service) const {
  // The guard set outlives every listener it guards (the engine owns both
  // and stops the listeners first), so the tests may refer to it.
  if (service ? !(denied.empty() && fenced.empty()) : !denied.empty()) {
    RefusalTest test = service
                           ? RefusalTest([this](std::string_view r) { return refusedAtService(r); })
                           : RefusalTest([this](std::string_view r) { return refused(r); });
    l = std::make_shared<DeniedListener>(std::move(l), std::move(test), log);
  }
  if (noticed) l = std::make_shared<DemandListener>(std::move(l), noticed);
  if (lan) {
    l = std::make_shared<LaneCountedListener>(std::move(l), [this](std::shared_ptr<netio::Conn> c) {
      std::string id = peerOf ? peerOf(c->RemoteAddr().String()) : std::string();
      if (id.empty()) return c;
      return lan->Count(id, std::move(c));
    });
  }
  return l;
}

std::shared_ptr<netio::Listener> GuardSet::guard(std::shared_ptr<netio::Listener> l) const {
  return chain(std::move(l), false);
}

std::shared_ptr<netio::Listener> GuardSet::guardService(std::shared_ptr<netio::Listener> l) const {
  return chain(std::move(l), true);
}

}  // namespace engine
