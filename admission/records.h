// The admission records: the ledger and its rows, the signed statement,
// the owner key chain, the watermark, and the report the control API shows,
// with their JSON forms (records.cc).
//
// Times are UTC; the ledger's times are written as RFC 3339 with their
// fraction, a statement's and a genesis's "ts" are kept as the text they
// were signed with and compared as text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace admission {

// The ledger format this build writes.
inline constexpr int kAdmissionLedgerVersion = 2;

struct AdmissionPin {
  std::string PublicKey;        // "wg_public_key"
  std::string Name;             // "name" ?
  base::WallTime AdmittedAt{};  // "admitted_at"
  std::string By;               // "by" ?
  std::string SignedFrom;       // "signed_from" ?
  std::string How;              // "how": "first-run", "signed-in" or "approved"
};

struct AdmissionDenial {
  std::string PublicKey;      // "wg_public_key" ?
  base::WallTime DeniedAt{};  // "denied_at"
  std::string By;             // "by" ?
};

// One signed decision about one device ("choice" "admit" admits, anything
// else denies). Signer "" is the owner key; "signin-receipt" means the
// signature is a sign-in receipt.
struct AdmissionStatement {
  std::string DeviceID;    // "device_id"
  std::string PublicKey;   // "wg_public_key"
  std::string Name;        // "name" ?
  std::string Choice;      // "choice"
  std::string Nonce;       // "nonce"
  std::string TS;          // "ts"
  std::string By;          // "by" ?
  std::string SignedFrom;  // "signed_from" ?
  std::string Signature;   // "signature"
  std::string Network;     // "network" ?
  std::string Signer;      // "signer" ?

  bool operator==(const AdmissionStatement&) const = default;
};

struct AdmissionLedger {
  int Version = 0;                                // "version"
  std::string Network;                            // "network" ?
  std::vector<AdmissionStatement> Statements;     // "statements"
  std::map<std::string, AdmissionPin> Pinned;     // "pinned"
  std::map<std::string, AdmissionDenial> Denied;  // "denied"

  // Version 0 becomes 1 (the maps and the list are never absent here).
  void Normalize();
  // Admits the device with key; drops any denial of it.
  void Pin(const std::string& device_id, std::string key, std::string name, std::string by,
           std::string signed_from, std::string how, base::WallTime at);
  // Refuses the device; an empty key takes the pinned one. Drops the pin.
  void Deny(const std::string& device_id, std::string key, std::string by, base::WallTime at);
};

// A report row: a pin's fields beside the device id; DeniedAt only on a
// denied row.
struct AdmissionRow {
  std::string DeviceID;
  AdmissionPin Pin;
  std::optional<base::WallTime> DeniedAt;
};

struct PendingDevice {
  std::string DeviceID;        // "device_id"
  std::string Name;            // "name" ?
  std::string PublicKey;       // "wg_public_key"
  std::string OverlayIP;       // "overlay_ip" ?
  std::string Reason;          // "reason": "new", "key-changed" or "denied"
  std::string PinnedKey;       // "pinned_key" ?
  base::WallTime FirstSeen{};  // "first_seen"
  std::string SignInReceipt;   // "signin_receipt" ?
};

struct OwnerKDF {
  std::string Algo;        // "algo"
  int64_t Iterations = 0;  // "iterations"
  std::string Salt;        // "salt"

  bool Empty() const { return Algo.empty() && Iterations == 0 && Salt.empty(); }
  bool operator==(const OwnerKDF&) const = default;
};

struct OwnerGenesis {
  std::string PublicKey;          // "public_key"
  std::string RecoveryPublicKey;  // "recovery_public_key"
  OwnerKDF KDF;                   // "kdf"
  OwnerKDF RecoveryKDF;           // "recovery_kdf"
  std::string Nonce;              // "nonce"
  std::string TS;                 // "ts"
  std::string Signature;          // "signature"
};

struct OwnerRotation {
  std::string PublicKey;          // "public_key"
  std::string RecoveryPublicKey;  // "recovery_public_key"
  OwnerKDF KDF;                   // "kdf"
  OwnerKDF RecoveryKDF;           // "recovery_kdf"
  std::string Nonce;              // "nonce"
  std::string TS;                 // "ts"
  std::string SignedBy;           // "signed_by": "primary", "recovery" or "" (primary)
  std::string Signature;          // "signature"
};

struct OwnerRecord {
  int Version = 0;                       // "version" (written as 1 when 0)
  std::string Network;                   // "network" ?
  OwnerGenesis Genesis;                  // "genesis"
  std::vector<OwnerRotation> Rotations;  // "rotations" ?

  int ChainLen() const { return static_cast<int>(Rotations.size()) + 1; }
};

// The watermark ("admission-seen.json").
struct AdmissionSeen {
  int ChainLen = 0;                            // "chain_len"
  std::map<std::string, std::string> Devices;  // "devices": id -> {"ts"}
};

struct OwnerState {
  bool Set = false;                 // "set"
  std::string Fingerprint;          // "fingerprint" ?
  std::string RecoveryFingerprint;  // "recovery_fingerprint" ?
  OwnerKDF KDF;                     // "kdf" ?
  OwnerKDF RecoveryKDF;             // "recovery_kdf" ?
  std::string SetAt;                // "set_at" ?
  int Rotations = 0;                // "rotations"
  std::string Error;                // "error" ?
};

struct IgnoredRow {
  std::string DeviceID;   // "device_id"
  std::string PublicKey;  // "wg_public_key"
  std::string Choice;     // "choice" ?
  std::string Reason;     // "reason"

  bool operator==(const IgnoredRow&) const = default;
};

// The admission report.
struct Admissions {
  std::string Holder;                    // "holder": "vault" or "data-dir"
  std::string Path;                      // "path" ?
  std::string NetworkID;                 // "network_id" ?
  std::vector<AdmissionRow> Pinned;      // "pinned"
  std::vector<PendingDevice> Pending;    // "pending"
  std::vector<AdmissionRow> Denied;      // "denied"
  int Version = 0;                       // "version"
  int Writes = kAdmissionLedgerVersion;  // "writes"
  int StatementRows = 0;                 // "statement_rows"
  OwnerState Owner;                      // "owner"
  std::vector<IgnoredRow> Ignored;       // "ignored"
  std::string Error;                     // "error" ?
};

// An owner-route refusal: the control API answers Status with Code. Its
// error text is the code alone.
struct AdmissionRefusal {
  std::string Code;
  int Status = 0;
};
base::Error Refusal(std::string_view code, int status);

// JSON forms. The ledger, owner record and watermark are written with
// two-space indentation (the caller adds the newline); the report compact.
std::string EncodeLedger(const AdmissionLedger& l);
base::Result<AdmissionLedger> DecodeLedger(std::string_view text);
std::string EncodeOwnerRecord(const OwnerRecord& r);
base::Result<OwnerRecord> DecodeOwnerRecord(std::string_view text);
std::string EncodeSeen(const AdmissionSeen& s);
base::Result<AdmissionSeen> DecodeSeen(std::string_view text);
std::string EncodeAdmissions(const Admissions& a);
base::Result<AdmissionStatement> DecodeStatement(std::string_view text);
base::Result<OwnerGenesis> DecodeGenesis(std::string_view text);
base::Result<OwnerRotation> DecodeRotation(std::string_view text);

}  // namespace admission
