// The authority's network switches and the keeper's relay default.
#include "documents/switches.h"

#include <fmt/format.h>

#include "base/text.h"

namespace documents {

using store::KeeperRelayDefaulter;
using store::KeeperRelayDefaultValue;
using store::Store;

namespace {

// Changes one setting of network.json at a time by read, compare, copy and write. Each setter
// reads the document, returns it as read when the wanted state already holds, and otherwise edits
// a copy and hands it to WriteBack with the version it read. SettleRelayDefault takes the same
// path, but KeeperRelayOwed decides whether to write and what. Relay and lane choices are stored
// as small JSON records, which the Network readings interpret.
std::string EnabledRecord(bool enabled) {
  return enabled ? R"({"enabled":true})" : R"({"enabled":false})";
}

// Writes the changed document against the version read and returns it.
base::Result<Network> WriteBack(const base::Context& ctx, Store& store,
                                const Versioned<Network>& read, Network changed) {
  auto written = WriteNetwork(ctx, store, read.version, changed);
  if (!written) return base::Fail(written.error());
  // Returns the document as sent, not read again; the result of the write is dropped, so a further
  // change needs a fresh read.
  return changed;
}

}  // namespace

base::Result<Network> SetNetworkRelay(const base::Context& ctx, Store& store, bool enabled) {
  auto read = ReadNetwork(ctx, store);
  if (!read) return base::Fail(read.error());
  const Network& n = read->doc;
  // Both tests are needed: {"enabled":true,"from":"keeper"} already reads as on, yet switching on
  // must still replace it with {"enabled":true}.
  if (!n.RelayFollowsKeeper() && n.RelayEnabled() == enabled) return n;
  Network changed = n;
  // Replaces the whole setting, so other keys in the old record, "from" among them, are gone.
  changed.relay = EnabledRecord(enabled);
  return WriteBack(ctx, store, *read, std::move(changed));
}

base::Result<Network> SetNetworkLANLane(const base::Context& ctx, Store& store, bool enabled) {
  auto read = ReadNetwork(ctx, store);
  if (!read) return base::Fail(read.error());
  const Network& n = read->doc;
  // Compares the effective state: with no lan_lane stored, switching on writes nothing, while
  // switching off stores {"enabled":false}.
  if (n.LANLaneEnabled() == enabled) return n;
  Network changed = n;
  changed.lan_lane = EnabledRecord(enabled);
  return WriteBack(ctx, store, *read, std::move(changed));
}

base::Result<Network> SetNetworkPurpose(const base::Context& ctx, Store& store,
                                        std::string_view purpose) {
  if (!ValidPurpose(purpose)) {
    return base::Failf("set the network's purpose: {} is not {} or {}", base::Quote(purpose),
                       base::Quote(kPurposePlace), base::Quote(kPurposeAlwaysOn));
  }
  auto read = ReadNetwork(ctx, store);
  if (!read) return base::Fail(read.error());
  const Network& n = read->doc;
  if (n.purpose == purpose) return n;
  Network changed = n;
  changed.purpose = std::string(purpose);
  return WriteBack(ctx, store, *read, std::move(changed));
}

std::optional<std::string> KeeperRelayOwed(const Network& network, Store& store) {
  // The pointer form of dynamic_cast gives null, not an exception, for a store without this
  // interface.
  auto* defaulter = dynamic_cast<KeeperRelayDefaulter*>(&store);
  if (!defaulter || !network.RelayFollowsKeeper()) return std::nullopt;
  KeeperRelayDefaultValue keeper = defaulter->KeeperRelayDefault();
  // Writing what is owed settles it: after the on record RelayEnabled() is true, after the null it
  // is false, so the same default owes nothing on the next pass.
  if (!keeper.known || keeper.on == network.RelayEnabled()) return std::nullopt;
  // An empty string here is still a value to write; only nullopt means leave the document alone.
  return keeper.on ? std::string(kKeeperRelayRecord) : std::string();
}

base::Result<SettledNetwork> SettleRelayDefault(const base::Context& ctx, Store& store) {
  auto read = ReadNetwork(ctx, store);
  if (!read) return base::Fail(read.error());
  std::optional<std::string> owed = KeeperRelayOwed(read->doc, store);
  if (!owed) return SettledNetwork{std::move(read->doc), false};
  Network changed = read->doc;
  changed.relay = std::move(*owed);
  auto written = WriteBack(ctx, store, *read, std::move(changed));
  if (!written) return base::Fail(written.error());
  return SettledNetwork{std::move(*written), true};
}

}  // namespace documents
