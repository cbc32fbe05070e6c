// A certificate with its key, as the store holds it and the doors serve it,
// and the rule that says when it needs a new one.
//
// parsePair is the one gate every pair passes (from the CA's answer, from
// disk, from the authority's material): the key must match the first
// certificate, and that certificate must parse as an X.509 leaf.
//
// Threads: values; a Pair is shared read-only between the holder of the
// store and every handshake.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "netio/tls.h"

namespace httpsname {

// What the module reads of a leaf certificate.
struct Leaf {
  std::string der;
  base::WallTime not_before;
  base::WallTime not_after;
  std::vector<std::string> dns_names;  // the subject alternative names

  // Whether the certificate is valid for the host name (wildcards as TLS
  // clients match them); the error says for which names it is valid.
  base::Status VerifyHostname(std::string_view name) const;
};

// The TLS certificate and its parsed leaf; they always change together.
struct Pair {
  std::shared_ptr<const netio::TLSCertificate> certificate;
  std::shared_ptr<const Leaf> leaf;
};

// Parses one DER certificate.
base::Result<Leaf> ParseLeaf(std::string_view der);

// The pair of the PEM texts. Errors: "httpsname: not a certificate over its
// key: %w" (the key does not match, or either does not parse), "httpsname:
// parse the certificate: %w".
base::Result<Pair> parsePair(std::string_view cert_pem, std::string_view key_pem);

// True without a leaf, when the leaf is not valid for name, or when now is
// in the last third of the leaf's life.
bool needsIssue(const Leaf* leaf, std::string_view name, base::WallTime now);

}  // namespace httpsname
