// The network's switches, set by its authority in "network.json": relaying
// through the hosted service, the LAN lane and the network's purpose; and
// keeping a relay setting that follows the book keeper in line with the
// keeper's default.
//
// Each switch reads the network document afresh, changes one field and
// writes it back against the version it read, so a concurrent writer
// surfaces as the store's ErrConflict; nothing here retries (the daemon's
// command repeats once). The daemon offers the switches on the authority
// only; the syncer of the authority calls SettleRelayDefault in its pass.
//
// The relay setting has two sources. While it follows the keeper (absent,
// null, or an object with "from" "keeper") the hosted service's default
// decides it. Once the authority switches it by hand the document holds a
// plain record ({"enabled":true} or {"enabled":false}), which wins over the
// default until a null or a keeper-marked record is written again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "documents/documents.h"
#include "store/store.h"

namespace documents {

// The relay record the keeper's default writes when it is on.
inline constexpr std::string_view kKeeperRelayRecord = R"({"enabled":true,"from":"keeper"})";

// Switches relaying on or off as a record of the authority's own. Writes
// nothing (and returns the document as read) only when the setting already
// is a record with that state; a setting that follows the keeper is always
// written, so the choice becomes a record.
base::Result<Network> SetNetworkRelay(const base::Context& ctx, store::Store& store, bool enabled);

// Switches the LAN lane; writes nothing when LANLaneEnabled() already equals
// enabled.
base::Result<Network> SetNetworkLANLane(const base::Context& ctx, store::Store& store,
                                        bool enabled);

// Sets the purpose ("", "place" or "always-on"; "" removes the key). Any
// other word fails before the store is asked; an unchanged purpose writes
// nothing.
base::Result<Network> SetNetworkPurpose(const base::Context& ctx, store::Store& store,
                                        std::string_view purpose);

// The relay record owed to the network document by the keeper's default:
// only when the store offers KeeperRelayDefaulter, the relay follows the
// keeper, the default is known and differs from RelayEnabled(). The record
// is kKeeperRelayRecord for a default that is on and "" (written as null)
// for one that is off; nullopt when nothing is owed.
std::optional<std::string> KeeperRelayOwed(const Network& network, store::Store& store);

struct SettledNetwork {
  Network network;
  bool written = false;
};

// Reads the network document and, when KeeperRelayOwed says a record is
// owed, writes it against the version read.
base::Result<SettledNetwork> SettleRelayDefault(const base::Context& ctx, store::Store& store);

}  // namespace documents
