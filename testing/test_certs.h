// Certificates made on the spot for tests of TLS doors, certificate stores
// and test servers: a P-256 key (SEC 1 PEM) and a self-signed certificate
// with the names, addresses and validity a test asks for.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"

namespace certtest {

struct CertSpec {
  std::vector<std::string> dns_names;
  std::vector<std::string> ips;  // IP address subject alternative names
  base::WallTime not_before;
  base::WallTime not_after;
};

struct MadeCert {
  std::string cert_pem;
  std::string key_pem;
};

MadeCert MakeCert(const CertSpec& spec);
// Valid from now - 1 h for 90 days.
MadeCert MakeCert(const std::vector<std::string>& dns_names,
                  const std::vector<std::string>& ips = {});

}  // namespace certtest
