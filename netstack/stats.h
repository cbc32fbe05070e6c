// The network-stack report: the stack's counters and one row per TCP
// connection, served as JSON by the control interface.
//
// Counters are named by walking the statistics records field by field in
// declaration order: a non-zero counter adds the path of field names joined
// by dots ("tcp.xmit", "mib2.tcpretranssegs"); a keyed table adds its key
// after the field's name ("memp.TCP_PCB.used", keyed by lwIP's pool names).
// Zero counters are left out. lwIP's own record (struct stats_) is the
// stack's; each connection's record is netstack's (segments, retransmissions,
// reordering, kept by the segment hooks).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace netstack {

class Stack;

struct TCPConnStats {
  std::string Local;                         // "local"
  std::string Remote;                        // "remote"
  std::string State;                         // "state"
  std::string CongestionState;               // "congestion_state"
  double RTTMillis = 0;                      // "rtt_ms"
  double RTTVarMillis = 0;                   // "rttvar_ms"
  double RTOMillis = 0;                      // "rto_ms"
  uint32_t SendCwnd = 0;                     // "snd_cwnd", segments
  uint32_t SendSsthresh = 0;                 // "snd_ssthresh", segments
  bool ReorderSeen = false;                  // "reorder_seen"
  std::map<std::string, uint64_t> Counters;  // "counters"
};

struct NetstackStats {
  std::map<std::string, uint64_t> Counters;  // "counters"
  std::vector<TCPConnStats> TCP;             // "tcp", sorted by Remote, then Local
};

// Connection states by number: 1 "ESTABLISHED" ... 15 "ERROR"; other numbers
// give "" (lwIP's states map onto them; a bound, unconnected endpoint is 13).
std::string StateName(int state);
// Congestion states: 0 "Open", 1 "RTORecovery", 2 "FastRecovery",
// 3 "SACKRecovery", 4 "Disorder", any other n "CongestionState(n)".
std::string CongestionStateName(int state);

// Durations become milliseconds through whole microseconds.
double Millis(int64_t nanoseconds);

// A snapshot of the stack: its counters and every TCP connection that is
// not listening, rows sorted by remote and then local address text.
base::Result<NetstackStats> CollectNetstackStats(const Stack& stack);

// The report as JSON: {"counters": {...}, "tcp": [...]}, keys in the order
// of the tables above, counters by name.
std::string NetstackStatsJSON(const NetstackStats& s);

// Sorts rows as the report does.
void SortRows(std::vector<TCPConnStats>& rows);

}  // namespace netstack
