// The member's half: a certificate and key that came from the authority as
// Material, checked, stored and handed to the local link door.
//
//   auto h = httpsname::NewHolder(dir, "n1.links.example");
//   if (auto st = (*h)->Adopt(material); !st) ...
//   netio::TLSServerConfig tls = httpsname::TLSConfigFor([h = *h] { return h->Certificate(); });
//
// Threads: any. The lock guards only the held pair; it is never held across
// file work. Handshakes read Certificate() on their own threads while Adopt
// replaces it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "httpsname/material.h"
#include "httpsname/pair.h"

namespace httpsname {

class Holder {
 public:
  const std::string& Name() const { return name_; }
  std::shared_ptr<const netio::TLSCertificate> Certificate() const;
  // The leaf's expiry; the zero time when nothing is held.
  base::WallTime NotAfter() const;
  bool Ready() const;
  // needsIssue of the held leaf for the held name.
  bool Stale(base::WallTime now) const;

  // Checks the material (name byte for byte, the pair, the leaf for the
  // name), stores it (key.pem, then cert.pem) and holds it. On any failure
  // nothing changes in memory.
  base::Status Adopt(const Material& m);

 private:
  friend base::Result<std::shared_ptr<Holder>> NewHolder(const std::filesystem::path& dir,
                                                         const std::string& name);
  Holder(std::filesystem::path dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)) {}

  const std::filesystem::path dir_;
  const std::string name_;
  mutable std::mutex mu_;  // guards pair_
  Pair pair_;              // empty until a valid pair is held
};

// Errors: "httpsname: no store directory", "httpsname: no name to hold a
// certificate for", "httpsname: create the store: %w". A stored pair is
// held only when it loads and is valid for name; any problem with it is
// ignored and the holder starts empty.
base::Result<std::shared_ptr<Holder>> NewHolder(const std::filesystem::path& dir,
                                                const std::string& name);

}  // namespace httpsname
