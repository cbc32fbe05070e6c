// Certificates made on the spot for the store's and the doors' tests: a
// P-256 key (SEC 1 PEM, as the store keeps it) and a self-signed
// certificate with the names and validity a test asks for.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"

namespace httpsnametest {

struct CertSpec {
  std::vector<std::string> dns_names;
  base::WallTime not_before;
  base::WallTime not_after;
};

struct MadeCert {
  std::string cert_pem;
  std::string key_pem;
};

MadeCert MakeCert(const CertSpec& spec);
// Valid from now - 1 h for 90 days.
MadeCert MakeCert(const std::vector<std::string>& dns_names);

}  // namespace httpsnametest
