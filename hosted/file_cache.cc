// The vouched file cache.
#include "hosted/file_cache.h"

#include <set>

namespace hosted {

void FileCache::Remember(std::string_view path, std::string_view body, std::string_view version) {
  // Without a version there is nothing a listing could be compared with; any copy already held
  // stays.
  if (version.empty()) return;
  std::lock_guard lk(mu_);
  held_.insert_or_assign(std::string(path), store::File{std::string(body), std::string(version)});
}

std::optional<store::File> FileCache::Lookup(std::string_view path) const {
  std::lock_guard lk(mu_);
  auto v = vouched_.find(path);
  if (v == vouched_.end()) return std::nullopt;
  auto h = held_.find(path);
  // Held at "v1" but vouched at "v2" is a miss; the stale body stays until Remember replaces it.
  if (h == held_.end() || h->second.sha != v->second) return std::nullopt;
  return h->second;  // a copy
}

void FileCache::Forget(std::string_view path) {
  std::lock_guard lk(mu_);
  if (auto it = held_.find(path); it != held_.end()) held_.erase(it);
  if (auto it = vouched_.find(path); it != vouched_.end()) vouched_.erase(it);
}

void FileCache::Vouch(std::string_view dir, const std::vector<store::Entry>& entries) {
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // The closing slash keeps siblings apart: for "devices", "devices/a" matches and "devices-old/a"
  // does not.
  const std::string prefix = std::string(dir) + "/";
  std::map<std::string, std::string, std::less<>> fresh;
  for (const store::Entry& e : entries) {
    if (e.path.empty() || e.sha.empty()) continue;
    fresh.insert_or_assign(e.path, e.sha);
  }
  std::lock_guard lk(mu_);
  for (auto it = vouched_.begin(); it != vouched_.end();) {
    if (it->first.starts_with(prefix) && !fresh.contains(it->first)) {
      // The held body goes first, because its key is read from the node that the next line erases.
      held_.erase(it->first);
      it = vouched_.erase(it);
    } else {
      ++it;
    }
  }
  // Bodies are not touched here: a changed version simply stops matching in Lookup, an unchanged
  // one goes on hitting.
  for (auto& [path, sha] : fresh) vouched_.insert_or_assign(path, sha);
}

}  // namespace hosted
