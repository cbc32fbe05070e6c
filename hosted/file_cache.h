// The hosted store's file cache: device files whose version the newest
// listing vouched for are served without a request.
//
// A body is held under the version it was fetched or written with; a
// directory listing (or the bulk membership) vouches for the versions the
// service holds now. A lookup hits only when both agree, so a file the
// service changed, removed or never listed is always fetched again. Nothing
// expires by time and there is no size bound: the cache follows the
// network's files. "network.json" is never vouched by any listing, so it is
// always fetched.
//
// Bodies are copied in and out; no caller shares the cache's bytes. Every
// operation takes the one leaf lock for its whole run and does no I/O.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace hosted {

class FileCache {
 public:
  // Holds a copy of body under path at version (an empty version holds
  // nothing). Vouching is left alone: a freshly written file is served only
  // once a listing has vouched for its new version.
  void Remember(std::string_view path, std::string_view body, std::string_view version);
  // The held body and version when the path is vouched at the version it is
  // held under; a miss otherwise.
  std::optional<store::File> Lookup(std::string_view path) const;
  // Drops path from both maps.
  void Forget(std::string_view path);
  // The listing of dir: vouched paths under dir that the entries no longer
  // name leave both maps; every entry's version is vouched. Entries with an
  // empty path or version are skipped; paths outside dir are untouched.
  void Vouch(std::string_view dir, const std::vector<store::Entry>& entries);

 private:
  mutable std::mutex mu_;  // guards held_ and vouched_
  std::map<std::string, store::File, std::less<>> held_;
  std::map<std::string, std::string, std::less<>> vouched_;
};

}  // namespace hosted
