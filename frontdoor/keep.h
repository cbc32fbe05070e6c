// The disk keep: answers the station marks immutable (the fingerprinted
// static files of the web application) are stored on disk as they pass,
// and later requests for them are answered from disk, even while no road
// is up. Requests for one answer that arrive while it is being fetched
// wait for that one fetch.
//
// A request may use the keep when it is a GET without Range or Upgrade and
// its path does not begin with "/api/". An answer is kept when it is 200,
// sets no cookie, has no Content-Range, says "immutable" in Cache-Control
// (and neither "private" nor "no-store"), varies only by Accept-Encoding
// or Origin, announces a Content-Length of at most kKeepFileMax, and, when
// the request carried Authorization or Cookie, is marked "public": an
// answer meant for one signed-in person is never served from disk to
// anyone else on the device.
//
// An entry is two files in the keep's directory, named by its key: the
// head ("<key>.h", compact JSON {"status", "header", "length"}) and the
// body ("<key>.b", the bytes as the station sent them). A store writes the
// body to "in-<random>" and the head to "<key>.h.in", syncs each and moves
// it into place by a rename; the old head goes before the new body moves
// in, so an entry cut short by a crash or an abort has no head and is never
// served. Leftover temporary files of an earlier life are removed the first
// time the directory is measured.
//
// Locks: mu_ guards flights_, size_, sized_ and active_; a trim's listing
// and removals run under it. Answering from disk takes no lock. Followers
// of a fetch wait on its own signal, without mu_.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "frontdoor/config.h"

namespace frontdoor {

// The link door's budget: 192 MiB.
inline constexpr int64_t kKeepMaxBytes = 201326592;
// The largest answer body that is stored: 32 MiB.
inline constexpr int64_t kKeepFileMax = 33554432;
// Set to "kept" on an answer being stored as it passes, "hit" on one
// answered from disk.
inline constexpr std::string_view kKeepMarkHeader = "X-Link-Keep";
// The cookie that lets a browser take a stored "br" answer it did not ask
// for.
inline constexpr std::string_view kTakesBrCookie = "zelt-takes-br";
// A stored entry's age moves at most this often when it is served.
inline constexpr base::Duration kKeepTouchEvery = base::hours(1);

class DiskKeep : public Keep {
 public:
  // Nothing is read from disk until first use. clock gives the wall time
  // entries are touched by (SystemClock() when null).
  DiskKeep(std::filesystem::path dir, int64_t max, base::Clock* clock = nullptr);
  DiskKeep(const DiskKeep&) = delete;
  DiskKeep& operator=(const DiskKeep&) = delete;

  bool Answered(http::ResponseWriter& w, http::Request& r) override;
  void Serve(http::ResponseWriter& w, http::Request& r, const http::Handler& produce) override;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Flight;
  class Recorder;
  friend class Recorder;

  bool fromDisk(http::ResponseWriter& w, const http::Request& r, const std::string& key) const;
  // Stores what rec recorded; true when an entry was stored.
  bool commit(Recorder& rec, const http::Request& r, const std::string& key);
  // The keep grew by n bytes; trims it when it is over the budget.
  void grow(int64_t n);
  void measureLocked();
  void trimLocked();
  // Temporary names being written now (not leftovers).
  void holdTemp(const std::string& name);
  void dropTemp(const std::string& name);

  const std::filesystem::path dir_;
  const int64_t max_;
  base::Clock& clock_;

  std::mutex mu_;  // guards the fields below; a leaf
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  int64_t size_ = 0;
  bool sized_ = false;
  std::set<std::string> active_;
};

// A keep over dir with a budget of max bytes.
std::shared_ptr<DiskKeep> NewKeep(std::filesystem::path dir, int64_t max,
                                  base::Clock* clock = nullptr);

// The parts a test checks one by one: whether a request may use a keep,
// its key, whether an answer (its status and head, for a request) may be
// stored, whether Accept-Encoding accepts a coding, and If-None-Match
// against a stored tag.
bool KeepUsable(const http::Request& r);
std::string KeepKey(const http::Request& r);
bool KeepStorable(int status, const http::Header& answer, const http::Request& r);
bool AcceptsCoding(const http::Header& request, std::string_view coding);
bool NoneMatch(const http::Header& request, std::string_view etag);

}  // namespace frontdoor
