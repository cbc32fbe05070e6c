// Resume: bring the active saved network back from disk at start-up (and
// after a command switched networks), or leave the daemon unenrolled or
// revoked. resume never fails: every failure leaves a state word and at
// most one log line, and the control socket keeps serving.
#include <fmt/format.h>

#include "daemon/daemon.h"

namespace dovand {

void Daemon::resume() {
  if (activeSlotID().empty()) return;
  // Reading the saved network (its account, the device's credential and
  // the cached membership) joins here with the saved-network store.
  logf("resume: the saved networks cannot be read yet; this device has to be enrolled again");
  setState(kStateUnenrolled);
}

base::Status Daemon::startOverlay(std::shared_ptr<store::Store>,
                                  std::shared_ptr<membership::SharedMembership>,
                                  const membership::Snapshot&) {
  return base::Failf("the overlay bring-up is not built yet");
}

}  // namespace dovand
