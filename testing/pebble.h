// A real ACME server for tests: pebble and pebble-challtestsrv (the Debian
// package "pebble") run as child processes on loopback ports.
//
//   pebbletest::Pebble ca;                       // skips-worthy error in ca.Error()
//   acme client: directory ca.DirectoryURL(), trust ca.TrustPEM()
//   accounts fake: Options::dns_management = ca.DNSManagementURL()
//   ca.RootPEM();                                // the root that signs what pebble issues
//
// pebble resolves through challtestsrv's DNS server, so a DNS-01 record
// placed with challtestsrv's management API (POST /set-txt, /clear-txt) is
// what pebble's validation sees. pebble's HTTPS listener uses a
// certificate made here for 127.0.0.1; TrustPEM is what a client trusts
// for the ACME directory. Each instance has its own ports and scratch
// directory; the processes are killed when it goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/child_process.h"
#include "testing/scratch_dir.h"

namespace pebbletest {

struct Options {
  // Percentage of valid authorizations pebble reuses for a new order.
  int authz_reuse = 100;
  // Percentage of good nonces pebble refuses as bad.
  int nonce_reject = 0;
  // Extra "NAME=value" settings for pebble's environment.
  std::vector<std::string> env;
};

class Pebble {
 public:
  Pebble();
  explicit Pebble(Options options);
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  // Why the servers did not start (no error when they run).
  const base::Error& Error() const { return err_; }

  // "https://127.0.0.1:<port>/dir"
  std::string DirectoryURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
  // The PEM certificate of pebble's listener, for the ACME client's trust.
  const std::string& TrustPEM() const { return trust_pem_; }
  // "http://127.0.0.1:<port>": challtestsrv's management API.
  std::string DNSManagementURL() const {
    return "http://127.0.0.1:" + std::to_string(dns_mgmt_port_);
  }
  // pebble's root certificate (its management API's /roots/0), PEM.
  base::Result<std::string> RootPEM() const;
  // What pebble has logged so far.
  std::string Log() const;

 private:
  base::Status Start();

  Options options_;
  scratch::Dir dir_{"pebble"};
  base::Error err_;
  int port_ = 0, mgmt_port_ = 0, dns_port_ = 0, dns_mgmt_port_ = 0;
  std::string trust_pem_;
  std::unique_ptr<childtest::ChildProcess> challtestsrv_, pebble_;
};

}  // namespace pebbletest
