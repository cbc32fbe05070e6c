// The advertiser: answers the local network's queries for this device's
// instance (its id and WireGuard UDP port), on every usable interface or a
// chosen one, until its context ends. The daemon starts one per bound UDP
// port (a port move starts a new one under a new context).
//
// Tasks: one responder per advertiser, run on the caller's TaskGroup, which
// joins it; it ends when the context ends (the socket is closed then) or on
// a read failure, and nothing restarts it. Only the responder touches its
// answer gate. Nothing here logs.
#pragma once

#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/sync.h"
#include "lansd/messages.h"
#include "platform/interfaces.h"

namespace lansd {

// Starts answering for instance until ctx ends, and returns at once. Fails
// with namesFor's error, "advertise <id>: <port> is not a UDP port to be
// dialed at", or "advertise <id>: <why>" when the socket or its task cannot
// be had (then nothing runs).
base::Status AdvertiseOn(const base::Context& ctx, const Instance& instance,
                         const std::optional<platform::Interface>& ifi, base::TaskGroup& tasks);

// At most one answer per kAnswerInterval, shared by every querier and
// interface of one advertiser; spent as soon as a query qualifies.
class AnswerGate {
 public:
  explicit AnswerGate(base::Clock& clock) : clock_(clock) {}
  bool allow();

 private:
  base::Clock& clock_;
  std::optional<base::SteadyTime> last_;
};

// This host's IPv4 address toward sender (a UDP socket connected to it on
// port 5353, nothing sent); none for no sender or when it cannot connect.
std::optional<base::IPAddr> addressToward(const base::IPAddr& sender);

// The pause before an answer: kAnswerDelayMin plus a uniform draw of whole
// nanoseconds up to kAnswerDelayMax.
base::Duration answerDelay();

}  // namespace lansd
