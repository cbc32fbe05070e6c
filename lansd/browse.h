// The browse: multicasts the service query at once and then once a minute,
// and remembers every device heard in the answers for as long as their TTL
// allows. The daemon keeps one per running overlay, watches Err and builds
// a new one when it ended for any reason but its context.
//
// Tasks: a query task and a collecting task on one socket, run on the
// caller's TaskGroup, which joins them; both end with the context. When the
// collecting task stops on a read failure, the query task ends too and
// frees the socket (and port) for the next browse.
//
// Locks: mu_ guards err_; the cache has its own; both are leaves. Err and
// Sightings may be called from any thread at any time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "lansd/messages.h"
#include "platform/interfaces.h"

namespace lansd {

class Socket;

inline const base::Error ErrBrowseClosed =
    base::NewSentinel("the browse was stopped by its context");

// Device id -> "ip:port" of every unexpired sighting.
using SightingMap = std::map<std::string, std::string>;

// The sightings of a browse, each until its TTL runs out (an entry that
// expires exactly now is gone).
class Cache {
 public:
  explicit Cache(base::Clock& clock) : clock_(clock) {}
  // Records a sighting, replacing any earlier one of the same device.
  void observe(const Answer& a);
  SightingMap sightings();

 private:
  struct Entry {
    base::AddrPort address;
    base::SteadyTime expires;
  };
  base::SteadyTime expire();  // with mu_ held

  base::Clock& clock_;
  std::mutex mu_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

class Browser {
 public:
  explicit Browser(base::Clock& clock) : known_(clock) {}

  // None while the browse runs; ErrBrowseClosed once its context ended;
  // "browse for _coravel._udp.local.: <why>" once a read failed otherwise.
  base::Error Err() const;
  // The unexpired sightings; valid after the browse ended too.
  SightingMap Sightings() { return known_.sightings(); }

  // The collecting task's loop, and how it records its end.
  void collect(const base::Context& ctx, Socket& sock);
  void fail(const base::Context& ctx, const base::Error& why);

 private:
  Cache known_;
  mutable std::mutex mu_;  // guards err_
  base::Error err_;
};

// Starts browsing on the interface or on every usable one until ctx ends.
// Fails with buildQuery's error or "browse for _coravel._udp.local.: <why>"
// (then nothing runs).
base::Result<std::shared_ptr<Browser>> BrowseOn(const base::Context& ctx,
                                                const std::optional<platform::Interface>& ifi,
                                                base::TaskGroup& tasks);
// BrowseOn with the clock of the query interval and the sightings' TTLs.
base::Result<std::shared_ptr<Browser>> browse(const base::Context& ctx,
                                              const std::optional<platform::Interface>& ifi,
                                              base::TaskGroup& tasks, base::Clock& clock);

}  // namespace lansd
