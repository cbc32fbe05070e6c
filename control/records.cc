// The two time rules of the control records.
#include "control/records.h"

#include "base/text.h"

namespace control {

std::string RFC3339(base::WallTime t) {
  if (base::IsZeroTime(t)) return {};
  return base::FormatRFC3339(t);
}

bool PeerOnline(base::WallTime last_handshake, base::WallTime now) {
  return !base::IsZeroTime(last_handshake) && now - last_handshake < kOnlineWindow;
}

}  // namespace control
