// The owner key chain and signed statements: the owner record
// ("owner-key.json") with its genesis and rotations, the watermark
// ("admission-seen.json"), the signed messages line by line, and whether a
// statement is believed. Keys and signatures are Ed25519 (libsodium); the
// owner's private keys never reach this device.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admission/records.h"
#include "base/error.h"

namespace admission {

inline constexpr std::string_view kOwnerFileName = "owner-key.json";
inline constexpr std::string_view kSeenFileName = "admission-seen.json";

// The signed messages: lines joined by "\n", no newline at the end.
std::string GenesisMessage(std::string_view network, const OwnerGenesis& g);
std::string RotationMessage(std::string_view network, const OwnerRotation& r);
std::string StatementMessage(std::string_view network, const AdmissionStatement& s);

// The 32 bytes of a standard-base64 Ed25519 public key.
base::Result<std::string> DecodeKey(std::string_view key_b64);
// Plain Ed25519 over msg.
base::Status VerifyB64(std::string_view key_b64, std::string_view msg, std::string_view sig_b64);
// The first 16 hex digits of the SHA-256 of the raw key; "" when it does
// not decode.
std::string Fingerprint(std::string_view key_b64);

struct Resolved {
  std::string primary;
  std::string recovery;
  OwnerKDF kdf;
  OwnerKDF recovery_kdf;
  int rotations = 0;  // verified
  base::Error err;    // on a failing rotation, what held before it comes with it
};
Resolved Resolve(const OwnerRecord& record);

struct LoadedOwner {
  std::optional<OwnerRecord> record;  // none when the file does not exist
};
base::Result<LoadedOwner> LoadOwnerRecord(const std::filesystem::path& dir);
base::Status SaveOwnerRecord(const std::filesystem::path& dir, OwnerRecord record);
base::Result<AdmissionSeen> LoadSeen(const std::filesystem::path& dir);
base::Status SaveSeen(const std::filesystem::path& dir, const AdmissionSeen& seen);

// A receipt check of a statement (the sign-in receipt in its signature):
// the refusal word, "" when it holds.
using ReceiptVerifier = std::function<std::string(const AdmissionStatement&)>;

// The reason a statement is not believed, "" when it is. primary may be
// empty (a receipt-only check); mark is the device's watermark.
std::string VerifyStatement(std::string_view network, std::string_view primary,
                            std::string_view mark, const ReceiptVerifier* receipts,
                            const AdmissionStatement& s);

}  // namespace admission
