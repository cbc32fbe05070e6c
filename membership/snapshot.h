// The snapshot cache: the daemon's offline copy of the membership.
//
// "controlplane-cache.json" in a saved network's directory holds the network
// document and every device document as last read, with the time of the
// read. The daemon brings the overlay up from it before the control plane
// answers (ResumeFromCache), the syncer falls back to it when a live read
// fails and rewrites it after every successful one, and the status and
// station explanation read it.
//
// A save replaces the file atomically (temporary file, fsync, mode 0600,
// rename), so a reader on another thread sees one whole version. No lock of
// its own: the syncer saves under its poll lock, readers need none.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "documents/documents.h"

namespace membership {

inline constexpr std::string_view kCacheFileName = "controlplane-cache.json";
inline constexpr mode_t kCacheFileMode = 0600;
inline constexpr mode_t kCacheDirMode = 0700;

struct Snapshot {
  documents::Network network;              // "network": written as the network document is
  std::vector<documents::Device> devices;  // "devices": sorted by device id
  documents::DocTime fetched_at{};         // "fetched_at": when the store was read (UTC)

  bool operator==(const Snapshot&) const = default;
};

// Replaces the cache file in dir (made with mode 0700 when missing). A
// failure leaves the previous file as it was and no temporary file behind.
base::Status SaveSnapshot(const std::filesystem::path& dir, const Snapshot& snapshot);

// Reads and checks the cache file in dir. A missing file fails with an
// error that wraps base::ErrNotExist ("read the control plane cache: ...");
// the cached network passes the same checks as a live one.
base::Result<Snapshot> LoadSnapshot(const std::filesystem::path& dir);

}  // namespace membership
