// The chain dial: a member holds a tunnel to the authority alone, so a
// dial to another device's port 22 goes as one HTTP request to the
// chain-dial door on the authority's overlay front door, and after its
// 200 the same connection carries the target's bytes both ways.
//
// The client (Daemon::chainDial, chain_dial.cc) reads the membership afresh
// on every dial. The door (ChainDialDoor) runs on the front door's
// connection thread and starts two copying threads per chained dial,
// joined before it returns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "documents/documents.h"
#include "http/server.h"
#include "membership/snapshot.h"
#include "netio/conn.h"

namespace dovand {

// The only port the door chains to.
inline constexpr int kChainDialPort = 22;
// The client's limit for writing the request and reading the answer head.
inline constexpr base::Duration kChainAnswerBudget = base::seconds(30);
// The limit of one overlay dial.
inline constexpr base::Duration kDialTimeout = base::seconds(20);
// The most request body the door reads (one small JSON object).
inline constexpr size_t kChainDialBodyMax = 4096;
// The most of a refusal the client reads.
inline constexpr size_t kChainRefusalMax = 4096;
inline constexpr std::string_view kChainDialPath = "/.coravel/chain-dial";
// The door's whole success answer.
inline constexpr std::string_view kStreamOK = "HTTP/1.1 200 OK\r\n\r\n";

inline const base::Error ErrNotOnTheRoster = base::NewSentinel("not on the roster");

struct ChainRoute {
  documents::Device authority;
  base::AddrPort door;
  documents::Device target;
};

// The route to host (an overlay address as the target's document writes
// it) through the authority; ErrNotOnTheRoster when no other live device
// has that address, or this device is the authority.
base::Result<ChainRoute> chainRouteFor(const membership::Snapshot& snap, std::string_view self_id,
                                       std::string_view host);
// "name (overlay ip)" of the authority a member chains through, else "".
std::string chainAuthorityLabel(std::string_view self_id, const membership::Snapshot& snap);
// The authority's name, its device id when the name is empty.
std::string AuthorityName(const documents::Device& authority);

// A connection whose first bytes were read ahead into a buffer (behind an
// answer head): Read gives those first, everything else goes to the inner
// connection; CloseWrite half-closes it, Unwrap gives it.
class ChainConn final : public netio::WrappedConn {
 public:
  ChainConn(std::shared_ptr<netio::Conn> inner, std::string buffered)
      : WrappedConn(std::move(inner)), buffered_(std::move(buffered)) {}
  base::Result<size_t> Read(void* buf, size_t len) override;

 private:
  std::mutex mu_;  // guards buffered_ (one reader at a time, but Close may race)
  std::string buffered_;
};

// The client's exchange on a connection to the door: the request, the
// answer head within budget, and the chained connection after a 200.
// Closes conn on every failure.
base::Result<std::shared_ptr<netio::Conn>> ChainOver(std::shared_ptr<netio::Conn> conn,
                                                     const ChainRoute& route, std::string_view host,
                                                     int port,
                                                     base::Duration budget = kChainAnswerBudget);

struct ChainDialDoorHooks {
  // This device's role as the daemon last published it.
  std::function<std::string()> role;
  // The daemon's peer dialing.
  std::function<base::Result<std::shared_ptr<netio::Conn>>(const base::Context&,
                                                           const std::string& host, int port)>
      dial;
};

http::Handler ChainDialDoor(ChainDialDoorHooks hooks);

}  // namespace dovand
