// The STUN client: binding requests with retransmission over a send function
// it is given, and answers handed in by whoever owns the socket (Deliver).
//
// Query, Discover and Deliver may run on any number of threads at once; the
// pending table's lock is never held across a send or a wait.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "stun/message.h"

namespace stun {

inline constexpr base::Duration kDefaultInitialTimeout = base::milliseconds(500);
inline constexpr int kDefaultAttempts = 3;

using SendFunc = std::function<base::Status(std::span<const uint8_t>, const base::AddrPort&)>;

class Client;
using Option = std::function<void(Client&)>;

// Options for tests; the engine passes none.
Option WithClock(base::Clock& clock);
Option WithInitialTimeout(base::Duration d);
Option WithAttempts(int n);

class Client {
 public:
  explicit Client(SendFunc send, const std::vector<Option>& opts = {});

  // One binding request to server, resent with doubling waits; the address
  // and port the server saw.
  base::Result<base::AddrPort> Query(const base::Context& ctx, const base::AddrPort& server);
  // Asks the servers one after the other; the first answer.
  base::Result<base::AddrPort> Discover(const base::Context& ctx,
                                        const std::vector<base::AddrPort>& servers);
  // Hands a received datagram to the query waiting for its transaction id;
  // anything else is dropped. Copies what it keeps.
  void Deliver(std::span<const uint8_t> datagram);

  // Queries in flight (for tests).
  size_t Pending() const;

 private:
  friend Option WithClock(base::Clock&);
  friend Option WithInitialTimeout(base::Duration);
  friend Option WithAttempts(int);

  struct Slot {
    std::mutex mu;  // guards answer
    std::condition_variable cv;
    std::optional<Message> answer;
  };

  SendFunc send_;
  base::Duration initialTimeout_ = kDefaultInitialTimeout;
  int attempts_ = kDefaultAttempts;
  base::Clock* clock_ = &base::SystemClock();

  mutable std::mutex mu_;  // guards pending_ only
  std::map<TransactionID, std::shared_ptr<Slot>> pending_;
};

inline std::unique_ptr<Client> NewClient(SendFunc send, const std::vector<Option>& opts = {}) {
  return std::make_unique<Client>(std::move(send), opts);
}

}  // namespace stun
