// The owner chain's files, messages and checks.
#include "admission/owner.h"

#include <sodium.h>

#include <fmt/format.h>

#include "admission/ledger.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"

namespace admission {

namespace fs = std::filesystem;

namespace {

// Caps both the owner record and the watermark at 4 << 20, or 4,194,304 bytes.
constexpr size_t kMaxOwnerBytes = 4 << 20;

std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view l : lines) {
    // The newline goes before each line but the first. An empty field still takes up its line, so
    // "a", "", "b" gives "a\n\nb" and later fields keep their positions.
    if (!first) out.push_back('\n');
    first = false;
    out.append(l);
  }
  return out;
}

}  // namespace

// Signer and verifier must build the same bytes, so changing the order or wording of these lines
// would make existing signatures fail.
std::string GenesisMessage(std::string_view network, const OwnerGenesis& g) {
  return Lines(
      {"zelt-owner/1", "genesis", network, g.PublicKey, g.RecoveryPublicKey, g.Nonce, g.TS});
}

// The second line differs from the genesis message, so a signature over one cannot serve as the
// other even when all the fields match.
std::string RotationMessage(std::string_view network, const OwnerRotation& r) {
  return Lines(
      {"zelt-owner/1", "rotate", network, r.PublicKey, r.RecoveryPublicKey, r.Nonce, r.TS});
}

// The network line is the caller's network, not the statement's own Network field, so an owner
// signature made for another network name does not verify here.
std::string StatementMessage(std::string_view network, const AdmissionStatement& s) {
  return Lines({"zelt-admission/1", network, s.DeviceID, s.PublicKey, s.Choice, s.Nonce, s.TS});
}

base::Result<std::string> DecodeKey(std::string_view key_b64) {
  auto raw = base::Base64Decode(key_b64);
  if (!raw) {
    return base::Fail(
        base::Wrapf(raw.error(), "admission: public key is not base64: {}", raw.error()));
  }
  // libsodium takes the key as a bare pointer and reads 32 bytes from it, so the length has to be
  // checked before any verification.
  if (raw->size() != crypto_sign_PUBLICKEYBYTES) {
    return base::Failf("admission: public key is {} bytes, want {}", raw->size(),
                       crypto_sign_PUBLICKEYBYTES);
  }
  return raw;
}

base::Status VerifyB64(std::string_view key_b64, std::string_view msg, std::string_view sig_b64) {
  auto key = DecodeKey(key_b64);
  if (!key) return base::Fail(key.error());
  auto sig = base::Base64Decode(sig_b64);
  if (!sig) {
    return base::Fail(
        base::Wrapf(sig.error(), "admission: signature is not base64: {}", sig.error()));
  }
  // The signature is likewise passed without a length; the call reads 64 bytes.
  if (sig->size() != crypto_sign_BYTES)
    return base::Failf("admission: signature is {} bytes, want {}", sig->size(), crypto_sign_BYTES);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                  reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return base::Failf("admission: signature does not verify");
  }
  return base::Ok();
}

std::string Fingerprint(std::string_view key_b64) {
  auto key = DecodeKey(key_b64);
  if (!key) return "";
  // Hashes the decoded key, not its base64 text; 16 hex digits cover the first 8 bytes of the
  // digest.
  return base::Sha256Hex(*key).substr(0, 16);
}

// Walks the chain from the genesis, keeping in r the keys in force so far. With genesis keys A and
// B (recovery), a rotation signed by B may install C and D; the next one must then verify against
// C or D, and rotations ends at 2.
Resolved Resolve(const OwnerRecord& record) {
  Resolved r;
  const OwnerGenesis& g = record.Genesis;
  if (g.PublicKey.empty()) {
    r.err = base::Error("admission: the owner record has no genesis key");
    return r;
  }
  // The genesis is checked against the key it declares, which proves that the key's holder signed
  // it, not who that holder is.
  if (auto st = VerifyB64(g.PublicKey, GenesisMessage(record.Network, g), g.Signature); !st) {
    r.err = base::Wrapf(st.error(), "admission: the owner record's genesis does not verify: {}",
                        st.error());
    return r;
  }
  r.primary = g.PublicKey;
  r.recovery = g.RecoveryPublicKey;
  r.kdf = g.KDF;
  r.recovery_kdf = g.RecoveryKDF;
  for (size_t i = 0; i < record.Rotations.size(); ++i) {
    const OwnerRotation& rot = record.Rotations[i];
    std::string signer;
    // A rotation that names no signer is taken as signed by the primary key.
    if (rot.SignedBy.empty() || rot.SignedBy == "primary") {
      signer = r.primary;
    } else if (rot.SignedBy == "recovery") {
      // This is the recovery key in force before this rotation. If that is empty, the key length
      // check in DecodeKey makes the rotation fail.
      signer = r.recovery;
    } else {
      r.err =
          base::Errorf("admission: rotation {} names signer {}, which is neither {} nor {}", i,
                       base::Quote(rot.SignedBy), base::Quote("primary"), base::Quote("recovery"));
      return r;
    }
    // Verified before r is touched, so on failure r still holds the last good keys and their
    // count.
    if (auto st = VerifyB64(signer, RotationMessage(record.Network, rot), rot.Signature); !st) {
      r.err = base::Wrapf(st.error(),
                          "admission: rotation {} does not verify against the key "
                          "before it: {}",
                          i, st.error());
      return r;
    }
    if (rot.PublicKey.empty()) {
      r.err = base::Errorf("admission: rotation {} installs no key", i);
      return r;
    }
    r.primary = rot.PublicKey;
    // Replaced even by an empty value: a rotation without a recovery key drops the old one, and
    // later rotations can then be signed only by the primary.
    r.recovery = rot.RecoveryPublicKey;
    r.kdf = rot.KDF;
    r.recovery_kdf = rot.RecoveryKDF;
    r.rotations = static_cast<int>(i) + 1;
  }
  return r;
}

base::Result<LoadedOwner> LoadOwnerRecord(const fs::path& dir) {
  auto data = base::ReadFileCapped(dir / kOwnerFileName, kMaxOwnerBytes);
  if (!data) {
    // A missing file means no owner and is not an error; a file that cannot be read or decoded is
    // one, so a damaged record does not pass for an absent one.
    if (base::Is(data.error(), base::ErrNotExist)) return LoadedOwner{};
    return base::Fail(
        base::Wrapf(data.error(), "admissions: read the owner record: {}", data.error()));
  }
  auto rec = DecodeOwnerRecord(*data);
  if (!rec) {
    return base::Fail(
        base::Wrapf(rec.error(), "admissions: the owner record will not read: {}", rec.error()));
  }
  return LoadedOwner{std::move(*rec)};
}

base::Status SaveOwnerRecord(const fs::path& dir, OwnerRecord record) {
  // Only an unset version is filled in; a record that carries another number keeps it.
  if (record.Version == 0) record.Version = 1;
  return WriteAtomic(dir / kOwnerFileName, EncodeOwnerRecord(record));
}

base::Result<AdmissionSeen> LoadSeen(const fs::path& dir) {
  auto data = base::ReadFileCapped(dir / kSeenFileName, kMaxOwnerBytes);
  if (!data) {
    // With no file yet the watermark is a default AdmissionSeen, not an error.
    if (base::Is(data.error(), base::ErrNotExist)) return AdmissionSeen{};
    return base::Fail(
        base::Wrapf(data.error(), "admissions: read the watermark: {}", data.error()));
  }
  auto seen = DecodeSeen(*data);
  if (!seen) {
    return base::Fail(
        base::Wrapf(seen.error(), "admissions: the watermark will not read: {}", seen.error()));
  }
  return seen;
}

base::Status SaveSeen(const fs::path& dir, const AdmissionSeen& seen) {
  return WriteAtomic(dir / kSeenFileName, EncodeSeen(seen));
}

// The checks run in order and the first failure gives the reason, so a statement that is both
// badly signed and old reports "bad-signature".
std::string VerifyStatement(std::string_view network, std::string_view primary,
                            std::string_view mark, const ReceiptVerifier* receipts,
                            const AdmissionStatement& s) {
  // Compared only when both names are present; a statement without a network passes on to the
  // signature check.
  if (!s.Network.empty() && !network.empty() && s.Network != network) return "other-network";
  if (s.Signature.empty()) return "unsigned";
  if (!s.Signer.empty()) {
    if (s.Signer != "signin-receipt") return "other-signer";
    // A receipt can only admit: any other choice under this signer is refused before the verifier
    // is called.
    if (s.Choice != "admit") return "bad-signature";
    // Covers both a null pointer and an empty std::function, which would throw if called.
    if (!receipts || !*receipts) return "accounts-keys-unavailable";
    if (std::string why = (*receipts)(s); !why.empty()) return why;
  } else if (!VerifyB64(primary, StatementMessage(network, s), s.Signature)) {
    // An empty primary also ends here, because DecodeKey refuses it; receipt statements never use
    // primary.
    return "bad-signature";
  }
  // Applies to owner and receipt statements alike. This compares text, so it follows time only
  // while TS and mark share one sortable format; a TS equal to the mark still passes.
  if (!mark.empty() && s.TS < mark) return "replayed";
  return "";
}

}  // namespace admission
