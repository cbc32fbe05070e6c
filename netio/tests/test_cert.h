// Self-signed certificates made on the spot for TLS tests.
#pragma once

#include <string>
#include <vector>

namespace netio::testing {

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// An ECDSA P-256 certificate for the given DNS names and IP addresses
// (subject alternative names), valid for a day, signed by its own key.
TestCert SelfSigned(const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ips = {});

}  // namespace netio::testing
