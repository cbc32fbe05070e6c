// A stand-in for a station's ingress in tests: a reverse proxy to one
// backend that offers requests to a queue lane, watches them and answers
// failures with Failed, as the daemon's ingress does.
#pragma once

#include <memory>
#include <string>

#include "http/proxy.h"
#include "testing/http_test_server.h"
#include "upstream/lane.h"
#include "upstream/outcome.h"

namespace upstream::testing {

inline std::shared_ptr<http::ReverseProxy> StationProxy(std::string target,
                                                        std::shared_ptr<Lane> lane) {
  auto p = std::make_shared<http::ReverseProxy>();
  p->rewrite = [target, lane](http::ProxyRequest& pr) {
    pr.out.url.scheme = "http";
    pr.out.url.host = target;
    pr.out.host = pr.in.host;
    if (lane) lane->Take(pr);
    Watch(pr.out);
  };
  auto base = http::Transport::New();
  p->transport = lane ? lane->RoundTripper(base) : base;
  p->error_handler = [target](http::ResponseWriter& w, http::Request& out, const base::Error& err) {
    Failed(w, &out, err, fmt::format("cannot reach this station's Wendle on {}: {}", target, err),
           "this station's Wendle on " + target);
  };
  return p;
}

}  // namespace upstream::testing
