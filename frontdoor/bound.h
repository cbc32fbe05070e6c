// The per-road bound: at most a fixed number of upstream calls per upstream
// host in flight at once, counted from the call until its answer's head
// arrives (or it fails), so a long download or event stream holds no slot.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/client.h"

namespace frontdoor {

class BoundedTransport : public http::RoundTripper {
 public:
  BoundedTransport(std::shared_ptr<http::RoundTripper> inner, int per_host)
      : inner_(std::move(inner)), perHost_(per_host) {}

  // Takes a slot of req's upstream host, waiting while none is free; a
  // request whose context ends first fails with the context's error,
  // nothing sent. The slot is given back when the inner call returns.
  base::Result<http::Response> RoundTrip(http::Request& req) override;

 private:
  struct Slots {
    std::mutex mu;  // guards free
    std::condition_variable freed;
    int free = 0;
  };
  // The host's slots, made on its first use and never removed.
  std::shared_ptr<Slots> slotsFor(const std::string& host);

  const std::shared_ptr<http::RoundTripper> inner_;
  const int perHost_;
  std::mutex mu_;  // guards hosts_; held only to find or make a host's slots
  std::map<std::string, std::shared_ptr<Slots>> hosts_;
};

}  // namespace frontdoor
