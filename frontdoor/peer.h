// The records a front door routes by and reports: one road row (Peer), the
// end of one observed call (CallEnd) and one hold spell (HoldSpell).
#pragma once

#include <string>

#include "base/clock.h"

namespace frontdoor {

// One road row: where a station's Wendle is reached from this device.
struct Peer {
  std::string DeviceID;
  std::string Name;  // the device's name; may be empty
  // The loopback TCP port of the road: the station's backend port on the
  // self row, the engine's loopback proxy port on a tunnel row, a chain
  // proxy's port on a chain row.
  int Port = 0;
  bool Self = false;  // this device's own station
  // The path tier of a tunnel row ("same-network", "direct", "relay",
  // "lan-lane", "idle", "unreachable"); empty on the self and chain rows.
  std::string Tier;
  std::string Through;   // the device a chain row goes through (the authority)
  std::string HTTPSURL;  // the station's HTTPS link, empty when none

  bool operator==(const Peer&) const = default;
};

// The end of one observed single-road call.
struct CallEnd {
  frontdoor::Peer Peer;    // the road; empty when there was none
  bool Answered = false;   // the road answered, and not with the fence's refusal
  base::Duration Held{0};  // time spent in the hold
  base::Duration Took{0};  // from arrival to the answer's head or the failure
};

// One hold spell: a stretch during which single-road calls were held.
struct HoldSpell {
  base::Duration Took{0};  // from the spell's start to its end
  int Calls = 0;           // calls that joined it
  frontdoor::Peer Road;    // the road that became usable; empty when none
  bool Usable = false;     // the spell ended with a usable road
};

}  // namespace frontdoor
