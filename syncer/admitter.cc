// The admitter that admits every listed device.
#include "syncer/admitter.h"

namespace syncer {

base::Result<AdmissionResult> ListedAdmitter::DecideOnce(
    const std::vector<engine::Peer>& candidates, const std::map<std::string, std::string>&,
    const std::map<std::string, std::string>&, base::WallTime, bool) {
  return AdmissionResult{.admitted = candidates, .pending = 0};
}

}  // namespace syncer
