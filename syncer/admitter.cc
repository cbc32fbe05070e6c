// The admitter that admits every listed device.
#include "controlplane/admitter.h"

namespace controlplane {

base::Result<AdmissionResult> ListedAdmitter::DecideOnce(
    const std::vector<engine::Peer>& candidates, const std::map<std::string, std::string>&,
    const std::map<std::string, std::string>&, base::WallTime, bool) {
  return AdmissionResult{.admitted = candidates, .pending = 0};
}

}  // namespace controlplane
