// The helper's listener: it admits only the signed app, gives every admitted
// connection its own Service, counts the open ones (`live`, `lastUse`) and
// ends the process once nobody has used it for the idle limit.
//
// A connecting process that fails the code-signing requirement gets no reply:
// its connection is closed at once and is never counted. An admitted
// connection's requests are served one at a time on its own thread, for as
// long as each takes (600 s for "logs"). The wait for a request's first byte
// is bounded by idleTimeout, and a request once begun must arrive whole
// within headTimeout; at most maxConnections are served at once.
//
// Threads: the accept thread (serve), one thread per connection, and the
// clock's timer thread (the idle check). lock_ guards live_ and lastUse_ only
// and is never held across another call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/sync.h"
#include "netio/conn.h"
#include "probe/helper/authorization.h"
#include "probe/helper/service.h"
#include "probe/shared/signing.h"
#include "probe/shared/wire.h"

namespace probe::helper {

inline constexpr auto kIdleLimit = std::chrono::seconds(120);
inline constexpr auto kIdleCheckPeriod = std::chrono::seconds(15);

struct ListenerSettings {
  std::size_t maxConnections = 32;
  base::Duration headTimeout = std::chrono::seconds(10);
  base::Duration idleTimeout = std::chrono::minutes(15);
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(const ServiceSettings& service, Broker* broker, signing::Requirement requirement,
           ListenerSettings settings = {}, base::Clock& clock = base::SystemClock());
  ~Listener();

  // Accepts until the listener closes (Close), serving each connection.
  void serve(const std::shared_ptr<netio::Listener>& listener);
  // Stops accepting, ends every connection and joins their threads.
  void close();

  // Looks every period; once no connection is live and more than limit has
  // passed since lastUse, calls exit (the process's _exit(0) in the helper).
  void idleExitAfter(base::Duration limit, std::function<void()> exit,
                     base::Duration period = kIdleCheckPeriod);

  std::int64_t live() const;
  base::SteadyTime lastUse() const;

  // Answers one request (exposed for tests of the dispatch).
  std::string answer(const Service& service, const wire::Request& request) const;

 private:
  void connection(std::shared_ptr<netio::Conn> c);
  void used(int delta);
  void tick(base::Duration limit, base::Duration period, const std::function<void()>& exit);

  const ServiceSettings& service_;
  Broker* const broker_;
  const signing::Requirement requirement_;
  const ListenerSettings settings_;
  base::Clock& clock_;

  mutable std::mutex lock_;  // guards live_ and lastUse_
  std::int64_t live_ = 0;
  base::SteadyTime lastUse_;

  std::atomic<std::size_t> open_{0};  // connections being served or checked
  std::atomic<bool> closed_{false};
  std::mutex connsMu_;  // guards conns_ and timer_
  std::vector<std::weak_ptr<netio::Conn>> conns_;
  std::shared_ptr<base::Timer> timer_;
  base::TaskGroup tasks_;
};

}  // namespace probe::helper
