// Refusal, LAN counting and live counting on accept, and the guard chains.
#include "engine/doors/listeners.h"

#include <fmt/format.h>

#include "engine/doors/demand.h"

namespace engine {

void liveByAddr::add(const base::IPAddr& a) {
  std::lock_guard lk(mu_);
  ++n_[a];
}

void liveByAddr::remove(const base::IPAddr& a) {
  std::lock_guard lk(mu_);
  auto it = n_.find(a);
  if (it == n_.end()) return;
  if (--it->second <= 0) n_.erase(it);
}

int liveByAddr::count(const base::IPAddr& a) const {
  std::lock_guard lk(mu_);
  auto it = n_.find(a.Unmap());
  return it == n_.end() ? 0 : it->second;
}

countedConn::~countedConn() { release(); }

void countedConn::release() {
  std::call_once(once_, [this] {
    if (release_) release_();
    release_ = nullptr;
  });
}

base::Status countedConn::Close() {
  auto st = inner()->Close();
  release();
  return st;
}

std::shared_ptr<netio::Conn> countIn(const std::shared_ptr<liveByAddr>& live, const base::IPAddr& a,
                                     std::shared_ptr<netio::Conn> c) {
  base::IPAddr ip = a.Unmap();
  live->add(ip);
  return std::make_shared<countedConn>(std::move(c), [live, ip] { live->remove(ip); });
}

base::IPAddr callerIP(std::string_view remote) {
  auto ap = base::AddrPort::Parse(remote);
  return ap ? ap->ip().Unmap() : base::IPAddr();
}

base::Result<std::shared_ptr<netio::Conn>> countingListener::Accept() {
  auto c = inner_->Accept();
  if (!c) return c;
  base::IPAddr ip = callerIP((*c)->RemoteAddr().String());
  if (!ip.IsValid()) return c;
  return countIn(live_, ip, std::move(*c));
}

base::Result<std::shared_ptr<netio::Conn>> deniedListener::Accept() {
  for (;;) {
    auto c = inner_->Accept();
    if (!c) return c;
    std::string remote = (*c)->RemoteAddr().String();
    refusal r = test_(remote);
    if (!r.refused) return c;
    if (log_) log_(fmt::format("refused {} from {}: {}", r.deviceID, remote, r.reason));
    (void)(*c)->Close();
  }
}

base::Result<std::shared_ptr<netio::Conn>> laneCountedListener::Accept() {
  auto c = inner_->Accept();
  if (!c) return c;
  return count_(std::move(*c));
}

refusal guardSet::refused(std::string_view remote) const {
  std::string id = peerOf ? peerOf(remote) : std::string();
  if (!id.empty() && denied.count(id)) return {id, deniedReason, true};
  return {id, {}, false};
}

refusal guardSet::refusedAtService(std::string_view remote) const {
  std::string id = peerOf ? peerOf(remote) : std::string();
  if (!id.empty() && denied.count(id)) return {id, deniedReason, true};
  if (!id.empty() && fenced.count(id)) return {id, fencedReason, true};
  return {id, {}, false};
}

std::shared_ptr<netio::Listener> guardSet::chain(std::shared_ptr<netio::Listener> l, bool service) const {
  // The guard set outlives every listener it guards (the engine owns both
  // and stops the listeners first), so the tests may refer to it.
  if (service ? !(denied.empty() && fenced.empty()) : !denied.empty()) {
    refusalTest test = service ? refusalTest([this](std::string_view r) { return refusedAtService(r); })
                               : refusalTest([this](std::string_view r) { return refused(r); });
    l = std::make_shared<deniedListener>(std::move(l), std::move(test), log);
  }
  if (noticed) l = std::make_shared<demandListener>(std::move(l), noticed);
  if (lan) {
    l = std::make_shared<laneCountedListener>(std::move(l), [this](std::shared_ptr<netio::Conn> c) {
      std::string id = peerOf ? peerOf(c->RemoteAddr().String()) : std::string();
      if (id.empty()) return c;
      return lan->Count(id, std::move(c));
    });
  }
  return l;
}

std::shared_ptr<netio::Listener> guardSet::guard(std::shared_ptr<netio::Listener> l) const {
  return chain(std::move(l), false);
}

std::shared_ptr<netio::Listener> guardSet::guardService(std::shared_ptr<netio::Listener> l) const {
  return chain(std::move(l), true);
}

}  // namespace engine
