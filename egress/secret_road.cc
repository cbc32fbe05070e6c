// The plain-http refusal shared by the control-plane clients.
#include "egress/secret_road.h"

#include <string>

#include "base/ip.h"
#include "base/text.h"
#include "http/header.h"

namespace egress {

bool LoopbackHost(std::string_view host) {
  if (http::EqualFold(host, "localhost")) return true;
  auto ip = base::IPAddr::Parse(host);
  return ip && ip->IsLoopback();
}

base::Status CheckSecretRoad(const http::URL& url, std::string_view what,
                             std::string_view service) {
  if (url.scheme == "https" || url.scheme == "wss") return base::Ok();
  if (url.scheme == "http" || url.scheme == "ws") {
    // Hostname() leaves out the port that url.host still carries; "localhost:8080" as a whole
    // would not match.
    if (LoopbackHost(url.Hostname())) return base::Ok();
    return base::Failf("refusing plain {} to {}: {} go only over https, or to a loopback host",
                       url.scheme, url.host, what);
  }
  return base::Failf("unsupported {} URL scheme {}", service, base::Quote(url.scheme));
}

}  // namespace egress
