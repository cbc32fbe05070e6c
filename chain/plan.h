// The chain plan: which stations this device reaches through the
// authority's overlay front door, and where that door is.
//
// A member holds a standing tunnel to the authority only; every other
// station it reaches on demand. Until such a tunnel is live the member
// still reaches those stations through the authority, which routes a
// forwarded request by the station's label among its own rows. The daemon
// makes a plan from every membership it learns (PlanFrom, then
// WithServingTarget for the station that serves the network's link) and
// hands it to the chain set (chain/set.h).
//
// Both functions are pure: they read only their arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "membership/snapshot.h"

namespace chain {

// One station to reach through the authority.
struct Target {
  std::string DeviceID;
  std::string Name;   // the device's name, or its device id when that is empty
  std::string Label;  // its station label (frontdoor/labels.h)

  bool operator==(const Target&) const = default;
};

struct Plan {
  std::string AuthorityID;  // the network's authority device
  // The authority's overlay front door; invalid (the empty value) when none
  // is known.
  base::AddrPort AuthorityAddr;
  std::vector<Target> Targets;  // sorted by DeviceID in byte order

  bool operator==(const Plan&) const = default;

  // This plan, or a copy with the serving station (the one whose Wendle
  // answers the network's link) added as a target. Unchanged when the
  // serving id is empty, this device or the authority, when the plan has no
  // authority door, when the station is a target already, and when its
  // document is missing, revoked, names no backend port or gives no label.
  Plan WithServingTarget(std::string_view own_id, std::string_view serving_id,
                         const membership::Snapshot& snapshot) const;
};

// The plan for this device. On the authority: the authority's id alone
// (the authority needs no chain). Without a usable authority door (its
// document missing or revoked, no front-door port, an overlay_ip that is no
// address): the id alone, no address, no targets. Otherwise every station
// (a device not revoked with a backend port) other than this device and the
// ones this device peers with directly, labelled as the authority's front
// door labels it.
Plan PlanFrom(std::string_view own_id, const membership::Snapshot& snapshot);

}  // namespace chain
