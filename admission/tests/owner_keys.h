// Ed25519 keys of an owner for tests: signs the genesis, rotation and
// statement messages as the owner's tools would (libsodium).
#pragma once

#include <sodium.h>

#include <string>

#include "admission/owner.h"
#include "admission/records.h"
#include "base/encoding.h"

namespace admissiontest {

// Makes Ed25519 key pairs and builds owner records signed with them. The builders fill a record
// first and sign last, over the text the admission code's own message function gives for it, so a
// field changed later may no longer match its signature. Key holds both halves as raw bytes, and
// public keys and signatures go into records as base64. The caller picks the signer freely, which
// is how tests get well-formed records that do not verify.
struct Key {
  std::string pub, sec;
  Key() {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    pub.assign(reinterpret_cast<char*>(pk), sizeof pk);
    sec.assign(reinterpret_cast<char*>(sk), sizeof sk);
  }
  std::string B64() const { return base::Base64Encode(pub); }
  std::string Sign(std::string_view msg) const {
    unsigned char sig[crypto_sign_BYTES];
    // The detached form gives the signature alone, without the message. Its length is fixed, so no
    // length is asked for.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), reinterpret_cast<const unsigned char*>(sec.data()));
    return base::Base64Encode(std::string(reinterpret_cast<char*>(sig), sizeof sig));
  }
};

inline admission::OwnerGenesis Genesis(const Key& primary, const Key& recovery,
                                       std::string_view network,
                                       std::string ts = "2026-01-01T00:00:00Z") {
  admission::OwnerGenesis g;
  g.PublicKey = primary.B64();
  g.RecoveryPublicKey = recovery.B64();
  // These settings are not among the lines GenesisMessage covers, so they have no effect on the
  // signature.
  g.KDF = {"argon2id", 3, "salt-1"};
  g.Nonce = "g-nonce";
  g.TS = std::move(ts);
  g.Signature = primary.Sign(admission::GenesisMessage(network, g));
  return g;
}

inline admission::OwnerRotation Rotation(const Key& signer, std::string signed_by, const Key& next,
                                         const Key& next_recovery, std::string_view network,
                                         std::string ts) {
  admission::OwnerRotation r;
  r.PublicKey = next.B64();
  r.RecoveryPublicKey = next_recovery.B64();
  // Built before ts is moved from on the next line; in the other order the nonce could lose its
  // time.
  r.Nonce = "r-" + ts;
  r.TS = std::move(ts);
  r.SignedBy = std::move(signed_by);
  r.Signature = signer.Sign(admission::RotationMessage(network, r));
  return r;
}

inline admission::AdmissionStatement Statement(const Key& signer, std::string_view network,
                                               std::string device, std::string key,
                                               std::string choice, std::string ts) {
  admission::AdmissionStatement s;
  s.DeviceID = std::move(device);
  s.PublicKey = std::move(key);
  s.Choice = std::move(choice);
  // Derived from the time alone, so two statements with the same ts share a nonce. This too must
  // come before the move.
  s.Nonce = "n-" + ts;
  s.TS = std::move(ts);
  s.By = "owner";
  s.Signature = signer.Sign(admission::StatementMessage(network, s));
  return s;
}

}  // namespace admissiontest
