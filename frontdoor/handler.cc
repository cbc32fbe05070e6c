// Routing one request: the same-site guard, the routes, the fence, then
// single-road mode or host routing with the name memory.
#include "frontdoor/handler.h"

#include <fmt/format.h>

#include "base/text.h"
#include "frontdoor/answers.h"
#include "frontdoor/labels.h"
#include "frontdoor/server.h"

namespace frontdoor {
namespace {

const std::string kDomainSuffix = fmt::format(".{}", kLabelDomain);

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void NameMemory::see(const std::map<std::string, Peer>& names) {
  base::SteadyTime now = clock_.Now();
  std::lock_guard lk(mu_);
  for (const auto& [label, p] : names) seen_[label] = now;
}

bool NameMemory::known(const std::string& label) {
  base::SteadyTime now = clock_.Now();
  std::lock_guard lk(mu_);
  auto it = seen_.find(label);
  if (it == seen_.end()) return false;
  if (now - it->second > memory_) {
    seen_.erase(it);
    return false;
  }
  return true;
}

Handler::Handler(Config c, int door_port, std::shared_ptr<http::RoundTripper> t)
    : cfg(std::move(c)),
      port(door_port),
      clock(cfg.Clock ? *cfg.Clock : base::SystemClock()),
      transport(std::move(t)),
      gate(cfg, clock),
      names(cfg.KnownNameMemory, clock) {}

void Handler::log(std::string_view line) const {
  if (cfg.Logf) cfg.Logf(fmt::format("frontdoor: {}", line));
}

std::string Handler::noRoad() const {
  std::string s = cfg.NoRoad ? cfg.NoRoad() : "";
  return s.empty() ? std::string(kNoRoadDefault) : s;
}

void Handler::refuseFenced(http::ResponseWriter& w, const http::Request& r, const std::string& id) {
  if (cfg.Logf) {
    cfg.Logf(fmt::format(
        "front door: refused {} {} from {}: a fenced peer (-fence-peer): its calls come through "
        "the CDN",
        r.method, r.url.path, id));
  }
  writeFencedRefusal(w);
}

void Handler::serve(http::ResponseWriter& w, http::Request& r) {
  if (cfg.SameSiteOnly && isCrossSiteResource(r)) {
    writeSameSiteRefusal(w);
    return;
  }
  if (auto it = cfg.Routes.find(r.url.path); it != cfg.Routes.end() && it->second) {
    it->second(w, r);
    return;
  }
  CallMarks marks;
  if (cfg.Fenced) {
    auto [id, fenced] = cfg.Fenced(r.remote_addr);
    if (fenced) {
      if (!cfg.FencedReachesPeers) {
        refuseFenced(w, r, id);
        return;
      }
      marks.fenced = true;
      marks.fencedID = id;
    }
  }
  if (cfg.Only) {
    serveOnly(w, r, std::move(marks));
  } else {
    serveByHost(w, r, marks);
  }
}

void Handler::serveOnly(http::ResponseWriter& w, http::Request& r, CallMarks marks) {
  if (cfg.Keep && cfg.Keep->Answered(w, r)) return;
  const base::SteadyTime arrival = clock.Now();
  auto [p, found] = cfg.Only();
  base::Duration held{0};
  bool may_hold = cfg.HoldFor.count() > 0 && !isWaitingPageRequest(cfg, r);
  if (may_hold && (!found || (cfg.HoldUsable && !cfg.HoldUsable(p)))) {
    base::SteadyTime start = clock.Now();
    if (!gate.Hold(r.ctx)) return;  // the caller went away: nothing to write
    held = clock.Since(start);
    std::tie(p, found) = cfg.Only();
  }
  if (!found) {
    if (cfg.Observe) cfg.Observe(CallEnd{Peer{}, false, held, clock.Since(arrival)});
    writeNoRoad(w, noRoad(), isWaitingPageRequest(cfg, r));
    return;
  }
  if (cfg.Observe) {
    marks.observed = true;
    marks.arrival = arrival;
    marks.held = held;
  }
  if (!cfg.Keep) {
    proxyTo(w, r, p, marks);
    return;
  }
  cfg.Keep->Serve(w, r, [this, &p, &marks](http::ResponseWriter& kw, http::Request& kr) {
    proxyTo(kw, kr, p, marks);
  });
}

std::map<std::string, Peer> Handler::currentNames() {
  std::map<std::string, Peer> by_label = Names(cfg.Peers ? cfg.Peers() : std::vector<Peer>{});
  names.see(by_label);
  return by_label;
}

std::optional<Peer> Handler::await(const std::string& label, const base::Context& ctx, bool& gone) {
  const base::SteadyTime start = clock.Now();
  for (;;) {
    if (!base::Sleep(ctx, kHoldLook, clock)) {
      gone = true;
      return std::nullopt;
    }
    auto by_label = currentNames();
    if (auto it = by_label.find(label); it != by_label.end()) return it->second;
    if (clock.Since(start) >= cfg.KnownNameHold) return std::nullopt;
  }
}

void Handler::serveByHost(http::ResponseWriter& w, http::Request& r, const CallMarks& marks) {
  std::string host = lowerASCII(r.host);
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);

  std::map<std::string, Peer> by_label = currentNames();
  if (cfg.Aliases) {
    auto aliases = cfg.Aliases();
    if (auto a = aliases.find(host); a != aliases.end()) {
      if (auto it = by_label.find(a->second); it != by_label.end()) {
        proxyTo(w, r, it->second, marks);
      } else {
        writeNoRoad(w, noRoad(), isWaitingPageRequest(cfg, r));
      }
      return;
    }
  }
  if (host == kLabelDomain) {
    if (by_label.size() == 1) {
      proxyTo(w, r, by_label.begin()->second, marks);
      return;
    }
    writeLandingPage(w, by_label, port, by_label.empty() ? http::kStatusNotFound : http::kStatusOK);
    return;
  }
  if (host.ends_with(kDomainSuffix)) {
    std::string label = host.substr(0, host.size() - kDomainSuffix.size());
    if (auto it = by_label.find(label); it != by_label.end()) {
      proxyTo(w, r, it->second, marks);
      return;
    }
    if (!names.known(label)) {
      writeLandingPage(w, by_label, port, http::kStatusNotFound);
      return;
    }
    bool gone = false;
    if (auto p = await(label, r.ctx, gone)) {
      proxyTo(w, r, *p, marks);
      return;
    }
    if (gone) return;
    log(fmt::format("front door: {}'s Wendle left the list and did not come back in {}", label,
                    base::FormatDuration(cfg.KnownNameHold)));
    writeNoRoad(w, fmt::format("{}'s Wendle has no road from this device right now", label),
                isWaitingPageRequest(cfg, r));
    return;
  }
  writeLandingPage(w, by_label, port, http::kStatusOK);
}

}  // namespace frontdoor
