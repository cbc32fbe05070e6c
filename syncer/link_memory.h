// Link memory: when the link to each peer was last up and since when it
// has been down, kept across restarts in "peer-links.json".
//
// The engine forgets every handshake when the daemon restarts, and a
// silence run starts afresh each time a peer goes quiet; status should
// still say "last connected" and "down since" truthfully. Every list of path
// tiers passes through Observe before it is published: it rewrites each
// record's last_connected and down_since from what it remembers and writes
// the file when that changed enough (down periods beginning or ending and
// peers joining or leaving at once, a newer last-connected time alone at
// most once per kLinkRefreshAfter).
//
// The file, in the saved network's directory, is one compact JSON object
// keyed by device id (sorted), each value holding "last_connected_at" and
// "down_since" in RFC 3339 (each left out when never set), mode 0600, and
// replaced atomically. A missing or damaged file starts the memory empty;
// write failures are logged and retried by the next Observe.
//
// One lock, held for the whole of Observe (file write included); it comes
// after the syncer's poll lock and its tier lock.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "logsink/sink.h"
#include "syncer/tiers.h"

namespace syncer {

inline constexpr std::string_view kPeerLinksFileName = "peer-links.json";
// A newer last-connected time alone is written once it is this much newer
// than the one on disk.
inline constexpr base::Duration kLinkRefreshAfter = base::hours(1);

struct LinkRecord {
  base::WallTime last_connected{};  // "last_connected_at": the latest handshake seen
  base::WallTime down_since{};      // "down_since": since when the peer has been down

  bool operator==(const LinkRecord&) const = default;
};

using LinkRecords = std::map<std::string, LinkRecord, std::less<>>;

// The file's text for these records.
std::string EncodeLinks(const LinkRecords& records);
// The records of a file's text: what decoded before a damaged entry stays;
// text that is not a JSON object gives none.
LinkRecords DecodeLinks(std::string_view text);

class LinkMemory {
 public:
  // dir "" keeps everything in memory only.
  LinkMemory(std::filesystem::path dir, logsink::LogFunc logf);

  // Rewrites last_connected and down_since of each record from the memory
  // (loading the file on the first call) and saves the file when it is out
  // of date. An empty list changes nothing.
  std::vector<PeerTier> Observe(std::vector<PeerTier> tiers);

  // What is remembered now.
  LinkRecords Remembered();

 private:
  void load();  // with mu_ held
  void save();  // with mu_ held

  std::mutex mu_;  // guards everything below; held across the file write
  const std::filesystem::path dir_;
  bool loaded_ = false;
  LinkRecords peers_;
  LinkRecords saved_;  // what the file holds, as last written or read
  const logsink::LogFunc logf_;
};

}  // namespace syncer
