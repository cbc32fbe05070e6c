// Admitter: which of the derived candidate peers this device may peer with.
//
// Every reconfiguration of the overlay (syncer/syncer.h) derives the
// candidate peers from the membership and hands them to the admitter before
// the engine sees them; only the admitted ones are applied. The decision is
// made under the syncer's admission lock, inside its poll lock.
//
// ListedAdmitter admits every candidate, that is every device the
// membership lists; it is what a syncer uses until the ledger-based decision
// (owner-signed statements, the admission ledger, sign-in receipts) is wired
// in behind this same interface.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "engine/config.h"

namespace syncer {

struct AdmissionResult {
  std::vector<engine::Peer> admitted;  // in the candidates' order
  int pending = 0;                     // devices present but not admitted
};

class Admitter {
 public:
  virtual ~Admitter() = default;

  // Decides the candidates. names and receipts map device ids to the device
  // documents' "name" and "signin_receipt"; refolded is set on the one
  // re-run of a decision that wrote something. A failure admits nothing: the
  // syncer then leaves the engine's peers as they were.
  virtual base::Result<AdmissionResult> DecideOnce(
      const std::vector<engine::Peer>& candidates, const std::map<std::string, std::string>& names,
      const std::map<std::string, std::string>& receipts, base::WallTime now, bool refolded) = 0;
};

// Admits every candidate and reports nothing pending.
class ListedAdmitter final : public Admitter {
 public:
  base::Result<AdmissionResult> DecideOnce(const std::vector<engine::Peer>& candidates,
                                           const std::map<std::string, std::string>& names,
                                           const std::map<std::string, std::string>& receipts,
                                           base::WallTime now, bool refolded) override;
};

}  // namespace syncer
