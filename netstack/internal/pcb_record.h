// Private to netstack: the record netstack keeps with every lwIP TCP
// connection (a pcb extension argument).
//
// The record is made the first time the connection takes in a segment (or
// when netstack dials), and freed by lwIP's destroy callback when lwIP frees
// the pcb, whatever the reason: a reset, a time-out, the end of TIME-WAIT.
// That callback is also how an OverlayConn learns that its pcb is gone, so
// no connection ever holds a freed pcb. Guarded by the core lock.
#pragma once

#include <cstdint>

#include "netstack/internal/core.h"

namespace netstack::internal {

struct ConnState;

// The connection's own counters, walked in this order for the report.
struct ConnCounters {
  uint64_t segs_in = 0;         // segments taken in
  uint64_t segs_out = 0;        // segments sent, retransmissions included
  uint64_t data_segs_in = 0;    // segments taken in that carried data
  uint64_t data_segs_out = 0;   // segments sent that carried data
  uint64_t bytes_received = 0;  // payload bytes taken in
  uint64_t bytes_sent = 0;      // payload bytes sent, retransmissions included
  uint64_t retrans_segs = 0;    // segments sent again
  uint64_t ooo_segs_in = 0;     // segments that arrived ahead of a gap
  uint64_t dup_segs_in = 0;     // segments whose data had all arrived before
};

struct PcbRecord {
  ConnCounters counters;
  bool reorder_seen = false;
  ConnState* owner = nullptr;  // the OverlayConn's state while it holds the pcb
};

void InitPcbRecords();
// The record of pcb, made when missing (never for a listening pcb).
PcbRecord* RecordOf(struct tcp_pcb* pcb);
// The record of pcb, or null.
PcbRecord* FindRecord(const struct tcp_pcb* pcb);

}  // namespace netstack::internal
