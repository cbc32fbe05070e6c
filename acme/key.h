// ECDSA P-256 keys as ACME and the certificate store use them: made,
// read from and written to their SEC 1 form, shown as a JSON Web Key, and
// signing JWS payloads with ES256. Also the PEM blocks and the
// certificate request that go with them.
//
// Secrets: a Key is a private key. Its encodings are returned to the
// caller only; no error text carries key material.
//
// Threads: a Key is immutable after it is made and may be shared.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace acme {

// The PEM type of a SEC 1 EC private key.
inline constexpr std::string_view kECPrivateKeyPEM = "EC PRIVATE KEY";

class Key {
 public:
  // A fresh P-256 key from the system's random source.
  static base::Result<std::shared_ptr<const Key>> Generate();
  // The SEC 1 DER form of a P-256 private key.
  static base::Result<std::shared_ptr<const Key>> FromSEC1DER(std::string_view der);
  // The first PEM block of text, which must be an "EC PRIVATE KEY" holding a
  // P-256 key.
  static base::Result<std::shared_ptr<const Key>> FromSEC1PEM(std::string_view text);
  ~Key();

  base::Result<std::string> SEC1DER() const;
  // One "EC PRIVATE KEY" block.
  base::Result<std::string> SEC1PEM() const;

  // The public key as a JWK with its members in the order RFC 7638 hashes
  // them: {"crv":"P-256","kty":"EC","x":"...","y":"..."}.
  const std::string& JWK() const { return jwk_; }
  // RFC 7638: unpadded base64url of the SHA-256 of JWK().
  std::string Thumbprint() const;

  // ES256 (RFC 7518 3.4): the 64-byte r || s signature of SHA-256(data).
  base::Result<std::string> SignES256(std::string_view data) const;

  struct Rep;  // the OpenSSL key, in key.cc
  const Rep& rep() const { return *rep_; }

 private:
  explicit Key(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
  std::string jwk_;
};

// A PKCS#10 certificate request signed by key, with the common name and the
// DNS names (subject alternative names) given. DER.
base::Result<std::string> CertificateRequest(const Key& key, std::string_view common_name,
                                             const std::vector<std::string>& dns_names);

// One PEM block of type around der, base64 in lines of 64.
std::string EncodePEM(std::string_view type, std::string_view der);
// The DER of every block of type in text, in order.
base::Result<std::vector<std::string>> DecodePEMBlocks(std::string_view text,
                                                       std::string_view type);

}  // namespace acme
