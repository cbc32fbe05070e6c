// The proxy step to one row: the outgoing request's rewrite, the answer
// hook (the fence's refusal recognised, the waiting page in its place),
// the stream hook and the failure answers.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "drain/server.h"
#include "frontdoor/answers.h"
#include "frontdoor/handler.h"
#include "frontdoor/server.h"
#include "http/proxy.h"
#include "upstream/outcome.h"

namespace frontdoor {
namespace {

// Names a backend may read as X-ZELT-Forwarded-Device once "_" is read as
// "-" (CGI-style folding) go with it: a caller must not slip one past.
bool isForwardedDeviceHeader(std::string_view name) {
  std::string folded(name);
  std::replace(folded.begin(), folded.end(), '_', '-');
  return http::EqualFold(folded, kForwardedDeviceHeader);
}

void dropForwardedDevice(http::Header& h) {
  std::vector<std::string> drop;
  for (const auto& f : h.Fields()) {
    if (isForwardedDeviceHeader(f.name)) drop.push_back(f.name);
  }
  for (const auto& name : drop) h.Del(name);
}

// A body whose first bytes were read ahead: they come first, then the rest
// (and an error the read-ahead met, in its place).
class PutBackBody : public http::Body {
 public:
  PutBackBody(std::string head, base::Error err, std::shared_ptr<http::Body> rest)
      : head_(std::move(head)), err_(std::move(err)), rest_(std::move(rest)) {}
  base::Result<size_t> Read(void* buf, size_t len) override {
    if (off_ < head_.size()) {
      size_t n = std::min(len, head_.size() - off_);
      std::memcpy(buf, head_.data() + off_, n);
      off_ += n;
      return n;
    }
    if (err_) return base::Fail(err_);
    return rest_->Read(buf, len);
  }
  base::Status Close() override { return rest_->Close(); }

 private:
  std::string head_;
  size_t off_ = 0;
  base::Error err_;
  std::shared_ptr<http::Body> rest_;
};

// Whether res is the fence's refusal: 403 with X-Dovan-Fenced, or 403 whose
// body begins with the fenced refusal's exact text. The bytes read for the
// test are put back in front of the body.
bool isFenceAnswer(http::Response& res) {
  if (res.status_code != http::kStatusForbidden) return false;
  if (!res.header.Get(kFencedHeader).empty()) return true;
  std::string head(kFencedBodyBytes, '\0');
  size_t got = 0;
  base::Error err;
  while (got < head.size()) {
    auto n = res.body->Read(head.data() + got, head.size() - got);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  bool fenced = got == kFencedBodyBytes && head.compare(0, kFencedText.size(), kFencedText) == 0 &&
                head.back() == '\n';
  res.body = std::make_shared<PutBackBody>(std::move(head), std::move(err), std::move(res.body));
  return fenced;
}

}  // namespace

void Handler::proxyTo(http::ResponseWriter& w, http::Request& r, const Peer& p,
                      const CallMarks& marks) {
  if (marks.fenced && p.Self) {
    refuseFenced(w, r, marks.fencedID);
    return;
  }
  if (!p.Self && cfg.OnRoute) cfg.OnRoute(p);

  const std::string target = fmt::format("127.0.0.1:{}", p.Port);
  const std::string name = p.Name.empty() ? p.DeviceID : p.Name;
  const bool wait = isWaitingPageRequest(cfg, r);
  const bool observed = marks.observed && cfg.Observe;
  auto report = [&](bool answered) {
    if (observed) cfg.Observe(CallEnd{p, answered, marks.held, clock.Since(marks.arrival)});
  };

  http::ReverseProxy rp;
  rp.transport = transport;
  rp.rewrite = [&](http::ProxyRequest& pr) {
    pr.out.url.scheme = "http";
    pr.out.url.host = target;
    pr.out.host = pr.in.host;
    // A caller's own copy of the forwarding header goes on every road; only
    // the door sets it, and only towards another device's station.
    dropForwardedDevice(pr.out.header);
    if (p.Self) {
      if (cfg.Stamp) cfg.Stamp(pr);
    } else if (cfg.Caller) {
      if (std::string id = cfg.Caller(pr.in.remote_addr); !id.empty()) {
        pr.out.header.Set(kForwardedDeviceHeader, id);
      }
    }
    upstream::Watch(pr.out);
  };
  if (wait || observed) {
    rp.modify_response = [&](http::Response& res) -> base::Status {
      bool fence = isFenceAnswer(res);
      report(!fence);
      if (!wait || !fence) return base::Ok();
      (void)res.body->Close();
      std::string via = p.Through.empty() ? "" : fmt::format(" through {}", p.Through);
      log(fmt::format(
          "proxy to {}{}: the hub's fence answered a page load; it waits for this device's own "
          "lane",
          name, via));
      std::string page = waitingPage(
          fmt::format("the road to {} runs{}, which answers this device only through the CDN; "
                      "waiting for this device's own lane to {}",
                      name, via, name));
      res.status_code = http::kStatusServiceUnavailable;
      res.header = http::Header();
      res.header.Set("Content-Type", "text/html; charset=utf-8");
      res.header.Set("Cache-Control", "no-store");
      res.header.Set("Retry-After", retryAfterText());
      res.header.Set("Content-Length", std::to_string(page.size()));
      res.content_length = static_cast<int64_t>(page.size());
      res.body = http::StringBody(std::move(page));
      return base::Ok();
    };
  }
  drain::Proxy(rp);
  rp.error_handler = [&](http::ResponseWriter& ew, http::Request& out, const base::Error& err) {
    report(false);
    std::string_view outcome = upstream::Outcome(&out);
    log(fmt::format("proxy to {} ({}): {}", name, outcome, err));
    std::string tier = p.Tier.empty() ? "" : fmt::format(" ({})", p.Tier);
    std::string sentence = fmt::format("cannot reach {}'s Wendle right now{}", name, tier);
    if (wait) {
      ew.Header().Set(upstream::kOutcomeHeader, outcome);
      writeNoRoad(ew, sentence, true);
      return;
    }
    upstream::Failed(ew, &out, err, sentence, fmt::format("{}'s Wendle{}", name, tier));
  };
  rp.ServeHTTP(w, r);
}

}  // namespace frontdoor
