// The link memory and its file "peer-links.json".
#include "syncer/link_memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "base/text.h"

namespace syncer {

namespace {

constexpr std::string_view kLastConnectedKey = "last_connected_at";
constexpr std::string_view kDownSinceKey = "down_since";
constexpr mode_t kPeerLinksMode = 0600;
// The file holds one small record per peer; anything far larger is damage.
constexpr size_t kMaxPeerLinksBytes = 4 << 20;

base::WallTime Later(base::WallTime a, base::WallTime b) { return a > b ? a : b; }

}  // namespace

std::string EncodeLinks(const LinkRecords& records) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, rec] : records) {
    nlohmann::json entry = nlohmann::json::object();
    // Times carry the local zone's offset, as they are taken.
    if (!base::IsZeroTime(rec.last_connected)) {
      entry[std::string(kLastConnectedKey)] = base::FormatRFC3339NanoLocal(rec.last_connected);
    }
    if (!base::IsZeroTime(rec.down_since)) {
      entry[std::string(kDownSinceKey)] = base::FormatRFC3339NanoLocal(rec.down_since);
    }
    // A record with neither time is still written, as an empty object, so after a restart the peer
    // is known and does not count as newly joined.
    out[id] = std::move(entry);
  }
  return out.dump();
}

LinkRecords DecodeLinks(std::string_view text) {
  LinkRecords out;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends in the empty result below.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  for (const auto& [id, value] : doc.items()) {
    // Damage ends the whole reading, not just this entry: with a good, b damaged and c good, only
    // a is kept.
    if (!value.is_object()) break;
    LinkRecord rec;
    bool damaged = false;
    for (auto [key, field] : {std::pair{kLastConnectedKey, &rec.last_connected},
                              std::pair{kDownSinceKey, &rec.down_since}}) {
      auto it = value.find(key);
      if (it == value.end() || it->is_null()) continue;
      if (!it->is_string()) {
        damaged = true;
        // This leaves only the inner loop; the flag carries the damage outward, so a half-read
        // record is not stored.
        break;
      }
      auto t = base::ParseRFC3339(it->get<std::string>());
      if (!t) {
        damaged = true;
        break;
      }
      *field = *t;
    }
    if (damaged) break;
    out[id] = rec;
  }
  return out;
}

LinkMemory::LinkMemory(std::filesystem::path dir, logsink::LogFunc logf)
    : dir_(std::move(dir)), logf_(std::move(logf)) {}

void LinkMemory::load() {
  // Set before the read, so a missing or unreadable file is not tried again and the memory simply
  // starts empty.
  loaded_ = true;
  peers_.clear();
  saved_.clear();
  if (dir_.empty()) return;
  auto text = base::ReadFileCapped(dir_ / kPeerLinksFileName, kMaxPeerLinksBytes);
  if (!text) return;
  peers_ = DecodeLinks(*text);
  saved_ = peers_;
}

void LinkMemory::save() {
  if (dir_.empty()) return;
  auto written =
      base::WriteFileAtomic(dir_ / kPeerLinksFileName, EncodeLinks(peers_), kPeerLinksMode);
  if (!written) {
    if (logf_) {
      logf_(fmt::format("peer links: remember when each link was last up: {}", written.error()));
    }
    return;
  }
  // Reached only after a successful write. After a failure saved_ keeps the old state, so the next
  // Observe finds the same difference and saves again.
  saved_ = peers_;
}

std::vector<PeerTier> LinkMemory::Observe(std::vector<PeerTier> tiers) {
  std::lock_guard lock(mu_);
  if (!loaded_) load();
  bool stale = false;
  for (PeerTier& t : tiers) {
    LinkRecord mem;
    if (auto it = peers_.find(t.device_id); it != peers_.end()) mem = it->second;
    // After a restart the engine may report no handshake; the later of the two times keeps the
    // remembered one.
    const base::WallTime last = Later(mem.last_connected, t.last_connected);
    // Stays zero for a tier that is neither idle nor unreachable, which ends the down period.
    base::WallTime down{};
    if (t.tier == kTierIdle) {
      // An idle peer neither starts nor ends a down period.
      down = mem.down_since;
    } else if (t.tier == kTierUnreachable) {
      if (!base::IsZeroTime(mem.down_since)) {
        down = mem.down_since;
        // The earlier start wins: remembered 10:00 and reported 12:00 gives 10:00, while reported
        // 09:30 gives 09:30.
        if (!base::IsZeroTime(t.down_since) && t.down_since < down) down = t.down_since;
      } else {
        down = t.down_since;
      }
      // The link came up after that down period began: this is a new one.
      if (!base::IsZeroTime(down) && down < last) down = t.down_since;
    }
    auto saved = saved_.find(t.device_id);
    // The comparison is with the file, not with peers_, so small advances add up: with 10:00 on
    // disk, 10:59 is not yet written and 11:00 is.
    if (saved == saved_.end() || down != saved->second.down_since ||
        (base::IsZeroTime(saved->second.last_connected) && !base::IsZeroTime(last)) ||
        (!base::IsZeroTime(saved->second.last_connected) &&
         last - saved->second.last_connected >= kLinkRefreshAfter)) {
      stale = true;
    }
    peers_[t.device_id] = LinkRecord{last, down};
    t.last_connected = last;
    // An idle peer is published without a down time, though peers_ keeps it for when the peer is
    // unreachable again.
    t.down_since = t.tier == kTierUnreachable ? down : base::WallTime{};
  }
  // A list that is not empty counts as complete, so peers absent from it are forgotten. An empty
  // one must not wipe the memory.
  if (!tiers.empty()) {
    std::set<std::string_view> listed;
    for (const PeerTier& t : tiers) listed.insert(t.device_id);
    std::erase_if(peers_, [&](const auto& entry) { return !listed.contains(entry.first); });
    // Departed peers are looked for in saved_, since peers_ has just lost them and the file may
    // still hold them.
    for (const auto& entry : saved_) {
      if (!listed.contains(entry.first)) stale = true;
    }
  }
  if (stale) save();
  return tiers;
}

LinkRecords LinkMemory::Remembered() {
  std::lock_guard lock(mu_);
  if (!loaded_) load();
  return peers_;
}

}  // namespace syncer
