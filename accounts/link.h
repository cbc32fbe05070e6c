// The network's HTTPS link and its ACME records at the accounts service,
// and the worker's account-of statement, asked on behalf of a hosted
// network's client.
//
// The link and ACME calls prove the network's authority with an
// attestation the worker issues to the authority only (GET ".../attest"
// through the hosted client's request core, keeper rungs and credential
// included); the accounts service's own calls then go to the client's
// accounts address (kDefaultAccountsURL when it has none) through the
// client's main HTTP client, without its credential, and count as the
// client's requests. On a member the attestation is refused, so nothing
// reaches the accounts service.
//
// Safe forms: the attestation goes only over https or to a loopback host;
// a refusing answer shows in an error text as a short excerpt
// (BodyExcerpt), never as the whole body.
//
// Threads: stateless; the hosted client is shared and locks itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "hosted/client.h"

namespace accounts {

// The port of a network's HTTPS link on its overlay.
inline constexpr int kHTTPSLinkPort = 3738;
// The most of an accounts-service answer to a link or ACME call that is
// read.
inline constexpr int64_t kMaxLinkAnswer = 8 * 1024 * 1024 + 1;

// The HTTPS link of a DNS name: "" for ""; else "https://", the name (in
// brackets when it holds ":"), ":3738/".
std::string HTTPSLinkURL(std::string_view dns_name);

// The accounts service's answer to a link publication.
struct DNSNetwork {
  std::string label;
  std::string name;
  std::string ip;
  bool published = false;
};

// The worker's account-of statement: passed on unread.
struct AccountOfStatement {
  std::string statement;
  std::string kid;
  int64_t expires_at = 0;
};

// What PublishNetwork gives: the accounts service's answer when it
// published (network set), and an error. Both are set when the link was
// published but "network.json" could not be updated.
struct Publication {
  std::optional<DNSNetwork> network;
  base::Error err;
};

// PUT "/v1/link" {"attestation", "label"?}, then "dns_label" and "link"
// recorded in "network.json" (written only when either differs; a conflict
// comes back, not retried).
Publication PublishNetwork(const base::Context& ctx, hosted::HostedClient& client,
                           std::string_view wanted_label);

// POST "/v1/link/acme" {"attestation", "txt"}: the record's name.
base::Result<std::string> PutACMEChallenge(const base::Context& ctx, hosted::HostedClient& client,
                                           std::string_view txt);
// DELETE "/v1/link/acme" {"attestation"}.
base::Status DeleteACMEChallenge(const base::Context& ctx, hosted::HostedClient& client);

// GET ".../account-of" on the worker. A refusal is an AccountOfRefusal
// with the worker's status.
base::Result<AccountOfStatement> AccountOf(const base::Context& ctx, hosted::HostedClient& client);

}  // namespace accounts
