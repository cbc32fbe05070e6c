// The HTTPS link lane's certificate manager as the link door and the
// link-material route see it.
#include "daemon/daemon.h"
#include "httpsname/manager.h"
#include "httpsname/material.h"

namespace dovand {

bool Daemon::runsHTTPSManager() const { return httpsManager() != nullptr; }

std::shared_ptr<const netio::TLSCertificate> Daemon::httpsCertificate() const {
  auto m = httpsManager();
  return m ? m->Certificate() : nullptr;
}

std::optional<httpsname::Material> Daemon::httpsMaterial() const {
  auto m = httpsManager();
  return m ? m->Material() : std::nullopt;
}

}  // namespace dovand
