// The HTTPS link lane's certificate manager as the link door and the
// link-material route see it. This device runs none until the HTTPS link
// lane serves here.
#include "daemon/daemon.h"
#include "httpsname/material.h"

namespace dovand {

bool Daemon::runsHTTPSManager() const { return false; }

std::shared_ptr<const netio::TLSCertificate> Daemon::httpsCertificate() const { return nullptr; }

std::optional<httpsname::Material> Daemon::httpsMaterial() const { return std::nullopt; }

}  // namespace dovand
