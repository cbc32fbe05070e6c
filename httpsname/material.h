// What a member fetches from the authority: the link name with the
// certificate chain and its key, as stored in cert.pem and key.pem.
//
// Secrets: key_pem is the certificate's private key. It crosses only the
// link-material route to a peer and the store; never log a Material.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace httpsname {

struct Material {
  std::string name;      // "name"
  std::string cert_pem;  // "cert_pem": the leaf, then its chain
  std::string key_pem;   // "key_pem"

  bool operator==(const Material&) const = default;
};

// {"cert_pem", "key_pem", "name"} as a compact JSON object.
std::string EncodeMaterial(const Material& m);
// The object's three texts; a missing or non-text key fails. The error
// never quotes the text (it holds a key).
base::Result<Material> DecodeMaterial(std::string_view json);

}  // namespace httpsname
