// What one sync pass reports, and the error that says a pass landed while a
// write beside it failed.
//
// The daemon's poll loop reads the report after every SyncOnce
// (syncer/syncer.h) and hands it, with the pass's error, to
// NextInterval (syncer/cadence.h) for the delay before the next pass.
#pragma once

#include "base/error.h"

namespace syncer {

// Wrapped by the error of a pass that reconfigured the overlay but failed a
// write or a side step (snapshot save, role change, discovery, own document,
// punch, relay transitions, re-probes). Its report is whole.
inline const base::Error ErrSideWrite =
    base::NewSentinel("the sync landed but a write beside it did not");

struct SyncReport {
  int idle = 0;                 // on-demand peers that carry no endpoint (not leased)
  int peers = 0;                // applied peers that are dialled: all applied less idle
  int connected = 0;            // peer states with a handshake at most 180 s old
  bool all_connected = false;   // connected == peers
  int skipped = 0;              // devices that were not made peers
  int pending = 0;              // pending admission rows after the apply
  bool authority_dark = false;  // a dialled authority peer without a recent handshake

  bool operator==(const SyncReport&) const = default;
};

// A pass's result: the report is meaningful when err is absent or wraps
// ErrSideWrite, and zero otherwise.
struct SyncOutcome {
  SyncReport report;
  base::Error err;
};

}  // namespace syncer
