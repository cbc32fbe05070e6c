// The plan of a peer-set change: which device text to send, which proxies
// move to the new entries and which are retired (and on which loopback port
// each retired one listened, so its replacement reopens there).
//
// Applied and new entries are compared by device id:
// - absent from the new list: a remove block; all its proxies retired;
// - same key, same overlay address, and not losing its dial address: kept,
//   with an endpoint update only when the dial address or the candidate list
//   changed (and the new dial address is not empty);
// - otherwise: replaced, a remove block and an add block.
// A kept or replaced entry hands its backend proxy on when its overlay
// address and backend port are unchanged, and each ingress proxy when the
// address is unchanged and the port is still proxied. New device ids get an
// add block. The text is every remove block, then every update block, then
// every add block. A kept peer moved off a relay address onto a direct one
// is listed in leftRelay.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/peer_list.h"
#include "engine/proxies_and_doors.h"

namespace engine {

struct PeerPlan {
  std::string text;             // empty: nothing to send
  std::vector<PeerEntry> next;  // the new entries, with proxies carried over
  std::vector<std::shared_ptr<LoopbackProxy>> retired;  // to cut
  // (device id, peer port; 0 for the backend proxy) -> loopback port of a
  // retired proxy.
  std::map<std::pair<std::string, int>, int> retiredPorts;
  // Hex keys of kept peers pointed at a new, non-empty dial address.
  std::vector<std::string> repointed;
  // Hex keys of kept peers pointed from a relay address to a direct one:
  // a direct try, which only a fresh handshake over that path can prove.
  std::vector<std::string> leftRelay;
};

PeerPlan planPeers(const std::vector<PeerEntry>& applied, std::vector<PeerEntry> next);

}  // namespace engine
