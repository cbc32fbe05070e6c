// The store directory: its files, how they are replaced and how the pair is
// read back.
//
// Every file is written to its name with ".tmp" appended (mode 0600) and
// renamed over the old one. The certificate and its key are two files that
// must agree, so they change as a pair: both temporary files are written
// and synced first, then renamed (key.pem before cert.pem) under the store
// lock, and every reader of the pair takes the same lock, so no reader in
// this process sees a certificate beside another key. A pair that still
// disagrees on disk (a crash between the renames, another writer) is
// refused when it is read: parsePair checks the key against the
// certificate.
//
// Locks: one process-wide store lock, held across the file work of a pair
// write or read and nothing else; no other lock is taken under it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpsname/pair.h"

namespace httpsname {

inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kFileMode = 0600;

inline constexpr std::string_view kAccountKeyFile = "account.key";
inline constexpr std::string_view kKeyFile = "key.pem";
inline constexpr std::string_view kCertFile = "cert.pem";

// The largest stored file read back.
inline constexpr size_t kMaxStoredFile = 1 << 20;

// Creates dir (mode 0700) when missing: "httpsname: create the store: %w".
base::Status makeStore(const std::filesystem::path& dir);

// Writes data to path + ".tmp" (mode 0600) and renames it over path; on a
// failed rename the temporary file is removed. "httpsname: write %s: %w"
// with the file's base name.
base::Status writeFile(const std::filesystem::path& path, std::string_view data);

// key.pem and cert.pem of dir replaced as one pair (above). The first
// failure is returned; a failure before the renames leaves both old files.
base::Status writePair(const std::filesystem::path& dir, std::string_view key_pem,
                       std::string_view cert_pem);

// The PEM texts of the stored pair, read under the store lock.
struct StoredPair {
  std::string cert_pem;
  std::string key_pem;
};
// No pair (and no error) when cert.pem does not exist; other read errors
// of cert.pem, and every read error of key.pem, are returned.
base::Result<std::optional<StoredPair>> readPair(const std::filesystem::path& dir);

// readPair, then parsePair.
base::Result<std::optional<Pair>> loadPair(const std::filesystem::path& dir);

}  // namespace httpsname
