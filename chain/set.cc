// Reconciling the chain set with a plan, its rows, and stopping it.
#include "chain/set.h"

#include <fmt/format.h>

#include <algorithm>

#include "chain/proxy.h"

namespace chain {

namespace {

std::shared_ptr<Upstream> UpstreamOf(const Config& cfg) {
  auto up = std::make_shared<Upstream>();
  up->dial = cfg.Dial;
  up->dial_timeout = cfg.DialTimeout.count() > 0 ? cfg.DialTimeout : kDialTimeout;
  up->logf = cfg.Logf;
  return up;
}

}  // namespace

Set::Set(Config cfg) : cfg_(std::move(cfg)), upstream_(UpstreamOf(cfg_)) {}

Set::~Set() {
  // An owner that never stopped the set leaves nothing listening behind it.
  (void)Close();
  tasks_.Wait();
}

void Set::log(std::string_view line) const {
  if (cfg_.Logf) cfg_.Logf(fmt::format("chain: {}", line));
}

base::Status Set::Reconcile(const Plan& plan) {
  std::vector<std::shared_ptr<Proxy>> retired;
  std::vector<base::Error> failures;
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::Failf("chain: the set is closed");
    if (!cfg_.Dial && !plan.Targets.empty()) {
      return base::Failf(
          "chain: no way to reach the authority: the set was built without a dialer");
    }
    upstream_->Store(plan.AuthorityAddr, plan.AuthorityID);

    std::map<std::string, const Target*> wanted;
    for (const Target& t : plan.Targets) wanted.emplace(t.DeviceID, &t);
    for (auto it = open_.begin(); it != open_.end();) {
      if (auto w = wanted.find(it->first); w != wanted.end()) {
        it->second->SetTarget(*w->second);
        ++it;
        continue;
      }
      it->second->StopAccepting();
      retired.push_back(std::move(it->second));
      it = open_.erase(it);
    }
    for (const Target& t : plan.Targets) {
      if (open_.contains(t.DeviceID)) continue;
      auto p = Proxy::Start(t, upstream_);
      if (!p) {
        failures.push_back(p.error());
        continue;
      }
      open_.emplace(t.DeviceID, std::move(*p));
    }
    if (!retired.empty()) retiring_.Add();
  }
  if (!retired.empty()) retire(std::move(retired));
  if (base::Error joined = base::Join(std::move(failures))) return base::Fail(joined);
  return base::Ok();
}

void Set::retire(std::vector<std::shared_ptr<Proxy>> retired) {
  auto close = [retired, logf = cfg_.Logf] {
    drain::Doors doors(retired.begin(), retired.end());
    if (auto st = drain::Close(doors); !st && logf) {
      logf(fmt::format("chain: retire: {}", st.error()));
    }
  };
  auto started = tasks_.Go("chain-retire", [this, close] {
    close();
    retiring_.Done();
  });
  if (!started) {
    // No task to spare: the proxies still have to let their port go, so
    // this caller closes them itself.
    log(fmt::format("retire: {}", started.error()));
    close();
    retiring_.Done();
  }
}

std::vector<frontdoor::Peer> Set::Peers() const {
  std::lock_guard lk(mu_);
  const std::string through = upstream_->Load().second;
  std::vector<frontdoor::Peer> rows;
  rows.reserve(open_.size());
  for (const auto& [id, p] : open_) {  // a map: in device-id order
    Target t = p->target();
    rows.push_back(frontdoor::Peer{
        .DeviceID = t.DeviceID, .Name = t.Name, .Port = p->Port(), .Through = through});
  }
  return rows;
}

std::vector<std::shared_ptr<Proxy>> Set::takeAll() {
  std::lock_guard lk(mu_);
  if (!closed_) {
    closed_ = true;
    for (auto& [id, p] : open_) taken_.push_back(std::move(p));
    open_.clear();
  }
  return taken_;
}

void Set::StopAccepting() {
  for (const auto& p : takeAll()) p->StopAccepting();
}

base::Status Set::Drain(const base::Context& ctx) {
  auto taken = takeAll();
  auto st = drain::Stop(ctx, drain::Doors(taken.begin(), taken.end()));
  retiring_.Wait();
  return st;
}

base::Status Set::Close() {
  // The set as the one door, not owned here: every proxy drains within one
  // window and the retirements are waited for.
  return drain::Close({std::shared_ptr<drain::Door>(this, [](drain::Door*) {})});
}

}  // namespace chain
