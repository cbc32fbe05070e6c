// The authority's half: a certificate for the network's link name from an
// ACME certificate authority, proven by DNS-01 through the hosted control
// plane, stored, renewed in the last third of its life and handed out.
//
//   auto m = httpsname::Manager::New({.Dir = dir, .Name = name, .DNS = dns});
//   tasks.Go([m, ctx] { m->Run(ctx); });        // issues now if needed, then every 6 h
//   netio::TLSServerConfig tls = m->TLSConfig();
//   auto material = m->Material();              // for members that ask
//
// Threads: Run (the only caller of Issue) runs on a task of its own; the
// readers (Certificate, NotAfter, Ready, Material, handshakes through
// TLSConfig) run on any thread. The lock guards only the current pair and
// is never held across file or network work.
//
// Secrets: the account key and the certificate key live in the store
// directory (mode 0600 files in a 0700 directory) and in memory; Material
// carries the certificate key to members and is never logged.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "httpsname/material.h"
#include "httpsname/pair.h"

namespace acme {
class Client;
class Key;
}  // namespace acme

namespace httpsname {

// Let's Encrypt's production directory.
inline constexpr std::string_view kDefaultDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";
// Between placing the record and asking the CA to check it.
inline constexpr base::Duration kDefaultPropagationWait = base::seconds(20);
// Between looks at the certificate, and after a failed one.
inline constexpr base::Duration kCheckEvery = base::hours(6);
inline constexpr base::Duration kRetryAfterFailure = base::minutes(30);
// The removal of the challenge record, whatever the caller's context.
inline constexpr base::Duration kRemoveRecordTimeout = base::seconds(30);
// The default ACME client's limit per request.
inline constexpr base::Duration kDefaultHTTPTimeout = base::seconds(60);

// Places and removes the DNS-01 record of the link name (the hosted
// control plane's "/v1/link/acme").
class DNS {
 public:
  virtual ~DNS() = default;
  // Removes the record the last PutACMEChallenge placed.
  virtual base::Status DeleteACMEChallenge(const base::Context& ctx) = 0;
  // Places the TXT value for the link name; gives the record's name.
  virtual base::Result<std::string> PutACMEChallenge(const base::Context& ctx,
                                                     std::string_view value) = 0;
};

struct Config {
  // The store directory. Required.
  std::filesystem::path Dir;
  // The DNS name to certify. Required.
  std::string Name;
  // Proves the name. Required.
  std::shared_ptr<::httpsname::DNS> DNS;
  // The ACME directory URL; empty: kDefaultDirectory.
  std::string Directory;
  // The client for the ACME server; absent: a new client with a 60 s limit
  // per request that trusts DirectoryCA, or the system's roots.
  std::optional<http::Client> HTTPClient;
  // Roots (PEM) the default client trusts for the ACME server instead of
  // the system's, for a CA of one's own or a test CA. Unused with
  // HTTPClient.
  std::string DirectoryCA;
  // Zero: kDefaultPropagationWait; negative: no pause.
  base::Duration PropagationWait{0};
  // One line a call; "httpsname: " is put in front. Absent: no log.
  std::function<void(std::string_view line)> Logf;
  // The time for the renewal rule; absent: Clock's wall time.
  std::function<base::WallTime()> Now;
  // Runs Run's waits, the propagation pause and the CA's polls; null: the
  // system clock.
  base::Clock* Clock = nullptr;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Errors: "httpsname: no store directory", "httpsname: no name to issue
  // for", "httpsname: no DNS lane to prove the name with", "httpsname:
  // create the store: %w". A stored pair that does not load is logged and
  // the manager starts empty. No network work.
  static base::Result<std::shared_ptr<Manager>> New(Config cfg);

  const std::string& Name() const { return cfg_.Name; }
  std::shared_ptr<const netio::TLSCertificate> Certificate() const;
  // The leaf's expiry; the zero time when nothing is held.
  base::WallTime NotAfter() const;
  bool Ready() const;
  bool NeedsIssue(base::WallTime now) const;

  // Issues when NeedsIssue at Now().
  base::Status Ensure(const base::Context& ctx);
  // Ensure at once, then every kCheckEvery (kRetryAfterFailure after a
  // failure, logged), until ctx ends.
  void Run(const base::Context& ctx);
  // One full issuance: account, order, authorizations, a new key, the
  // request, finalization, the store.
  base::Status Issue(const base::Context& ctx);

  // The stored cert.pem and key.pem with the name, when a pair is held and
  // both read and still pair up.
  std::optional<::httpsname::Material> Material() const;
  // TLSConfigFor with the current certificate (the settings keep the
  // manager alive).
  netio::TLSServerConfig TLSConfig() const;

 private:
  explicit Manager(Config cfg) : cfg_(std::move(cfg)) {}

  base::Status load();
  base::Result<std::shared_ptr<const acme::Key>> accountKey();
  base::Status authorize(const base::Context& ctx, acme::Client& client, const std::string& url);
  base::Status store(const std::vector<std::string>& chain, const acme::Key& key);
  base::Clock& clock() const;

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (cfg_.Logf) cfg_.Logf("httpsname: " + fmt::format(f, std::forward<Args>(args)...));
  }

  Config cfg_;             // defaults filled by New; read-only after
  mutable std::mutex mu_;  // guards pair_
  Pair pair_;              // empty until loaded or issued; never emptied
};

}  // namespace httpsname
