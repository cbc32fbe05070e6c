// The network-stack report: the counter walks over lwIP's statistics and
// the connections' records, the state tables, the rows and the JSON.
#include "netstack/stats.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "netstack/internal/conn_state.h"
#include "netstack/internal/core.h"
#include "netstack/internal/pcb_record.h"
#include "netstack/stack.h"

namespace netstack {
namespace internal {
namespace {

using Counters = std::map<std::string, uint64_t>;

// Assigns rather than adds, so a name used twice would keep the later value; the caller's prefix
// has to bring its own dot ("tcp." + "xmit").
void Add(Counters& out, const std::string& prefix, const char* name, uint64_t v) {
  if (v != 0) out[prefix + name] = v;
}

// The walks follow lwIP 2.1's declarations in lwip/stats.h; the asserts
// tie them to the layout this build compiles.
static_assert(sizeof(struct stats_proto) == 12 * sizeof(STAT_COUNTER));
// Both asserts compare sizes alone: a field added to lwIP's record stops the build until the
// matching walk is extended. A reordering passes, harmlessly, since the walks read fields by name.
static_assert(sizeof(struct stats_mib2) == 48 * sizeof(u32_t));

void WalkProto(Counters& out, const std::string& prefix, const struct stats_proto& s) {
  Add(out, prefix, "xmit", s.xmit);
  Add(out, prefix, "recv", s.recv);
  Add(out, prefix, "fw", s.fw);
  Add(out, prefix, "drop", s.drop);
  Add(out, prefix, "chkerr", s.chkerr);
  Add(out, prefix, "lenerr", s.lenerr);
  Add(out, prefix, "memerr", s.memerr);
  Add(out, prefix, "rterr", s.rterr);
  Add(out, prefix, "proterr", s.proterr);
  Add(out, prefix, "opterr", s.opterr);
  Add(out, prefix, "err", s.err);
  Add(out, prefix, "cachehit", s.cachehit);
}

// Serves the heap and the pools alike. avail, used and max are levels rather than running counts,
// so "used" drops out of the report when nothing is allocated.
void WalkMem(Counters& out, const std::string& prefix, const struct stats_mem& s) {
  Add(out, prefix, "err", s.err);
  Add(out, prefix, "avail", s.avail);
  Add(out, prefix, "used", s.used);
  Add(out, prefix, "max", s.max);
  Add(out, prefix, "illegal", s.illegal);
}

void WalkMib2(Counters& out, const std::string& prefix, const struct stats_mib2& s) {
// The key is made from the field's own token, so the two cannot drift apart: MIB2(tcpoutsegs)
// becomes Add(out, prefix, "tcpoutsegs", s.tcpoutsegs).
#define MIB2(f) Add(out, prefix, #f, s.f)
  MIB2(ipinhdrerrors);
  MIB2(ipinaddrerrors);
  MIB2(ipinunknownprotos);
  MIB2(ipindiscards);
  MIB2(ipindelivers);
  MIB2(ipoutrequests);
  MIB2(ipoutdiscards);
  MIB2(ipoutnoroutes);
  MIB2(ipreasmoks);
  MIB2(ipreasmfails);
  MIB2(ipfragoks);
  MIB2(ipfragfails);
  MIB2(ipfragcreates);
  MIB2(ipreasmreqds);
  MIB2(ipforwdatagrams);
  MIB2(ipinreceives);
  MIB2(tcpactiveopens);
  MIB2(tcppassiveopens);
  MIB2(tcpattemptfails);
  MIB2(tcpestabresets);
  MIB2(tcpoutsegs);
  MIB2(tcpretranssegs);
  MIB2(tcpinsegs);
  MIB2(tcpinerrs);
  MIB2(tcpoutrsts);
  MIB2(udpindatagrams);
  MIB2(udpnoports);
  MIB2(udpinerrors);
  MIB2(udpoutdatagrams);
  MIB2(icmpinmsgs);
  MIB2(icmpinerrors);
  MIB2(icmpindestunreachs);
  MIB2(icmpintimeexcds);
  MIB2(icmpinparmprobs);
  MIB2(icmpinsrcquenchs);
  MIB2(icmpinredirects);
  MIB2(icmpinechos);
  MIB2(icmpinechoreps);
  MIB2(icmpintimestamps);
  MIB2(icmpintimestampreps);
  MIB2(icmpinaddrmasks);
  MIB2(icmpinaddrmaskreps);
  MIB2(icmpoutmsgs);
  MIB2(icmpouterrors);
  MIB2(icmpoutdestunreachs);
  MIB2(icmpouttimeexcds);
  MIB2(icmpoutechos);
  MIB2(icmpoutechoreps);
#undef MIB2
}

// lwIP's pool names, in the order of its pool table.
const char* const kPoolNames[] = {
#define LWIP_MEMPOOL(name, num, size, desc) #name,
#include "lwip/priv/memp_std.h"
};
// The names come from the same pool list that lwIP builds its memp_t enum from, so entry i names
// pool i. WalkStack indexes both tables with one counter and depends on this.
static_assert(sizeof(kPoolNames) / sizeof(kPoolNames[0]) == MEMP_MAX);

// struct stats_ as this build declares it (see lwipopts.h).
void WalkStack(Counters& out, const struct stats_& s) {
  WalkProto(out, "link.", s.link);
  WalkProto(out, "ip_frag.", s.ip_frag);
  WalkProto(out, "ip.", s.ip);
  WalkProto(out, "icmp.", s.icmp);
  WalkProto(out, "udp.", s.udp);
  WalkProto(out, "tcp.", s.tcp);
  WalkMem(out, "mem.", s.mem);
  for (size_t i = 0; i < MEMP_MAX; i++) {
    // memp holds pointers, not records; a null entry is skipped before it is dereferenced.
    if (s.memp[i] != nullptr) WalkMem(out, fmt::format("memp.{}.", kPoolNames[i]), *s.memp[i]);
  }
  WalkProto(out, "ip6.", s.ip6);
  WalkProto(out, "icmp6.", s.icmp6);
  WalkProto(out, "ip6_frag.", s.ip6_frag);
  WalkProto(out, "nd6.", s.nd6);
  WalkMib2(out, "mib2.", s.mib2);
}

// The prefix is empty because these counters go into a connection's own map, where "segs_in"
// cannot collide with the stack's names.
void WalkConn(Counters& out, const ConnCounters& c) {
#define CONN(f) Add(out, "", #f, c.f)
  CONN(segs_in);
  CONN(segs_out);
  CONN(data_segs_in);
  CONN(data_segs_out);
  CONN(bytes_received);
  CONN(bytes_sent);
  CONN(retrans_segs);
  CONN(ooo_segs_in);
  CONN(dup_segs_in);
#undef CONN
}
// Nine counters, nine CONN lines above: a new field in ConnCounters must get its own line there as
// well as a new count here.
static_assert(sizeof(ConnCounters) == 9 * sizeof(uint64_t));

// lwIP's states as the report numbers them.
int StateNumber(const struct tcp_pcb* pcb, bool bound) {
  // Must come before the switch: lwIP leaves a bound, unconnected pcb in state CLOSED, which would
  // otherwise be reported as 7.
  if (bound) return 13;  // BOUND
  switch (pcb->state) {
    case ESTABLISHED:
      return 1;
    case SYN_SENT:
      return 2;
    case SYN_RCVD:
      return 3;
    case FIN_WAIT_1:
      return 4;
    case FIN_WAIT_2:
      return 5;
    case TIME_WAIT:
      return 6;
    case CLOSED:
      return 7;
    case CLOSE_WAIT:
      return 8;
    case LAST_ACK:
      return 9;
    case LISTEN:
      return 10;
    case CLOSING:
      return 11;
  }
  // Reached when the state matches none of lwIP's eleven. The switch has no default, which lets a
  // compiler warn about an enumerator left out.
  return 15;  // ERROR
}

// The tests run in order of precedence: a pcb with TF_RTO set reports 1 even if it also has
// TF_INFR or duplicate ACKs. State 3 is not produced here.
int CongestionNumber(const struct tcp_pcb* pcb) {
  if (pcb->flags & TF_RTO) return 1;   // RTORecovery
  if (pcb->flags & TF_INFR) return 2;  // FastRecovery
  if (pcb->dupacks > 0) return 4;      // Disorder
  return 0;                            // Open
}

std::string HostPort(const base::AddrPort& a) {
  return fmt::format("{}:{}", a.ip().String(), a.port());
}

TCPConnStats Row(const TCPInfo& info) {
  TCPConnStats r;
  r.Local = HostPort(info.Local);
  r.Remote = HostPort(info.Remote);
  r.State = StateName(info.State);
  r.CongestionState = CongestionStateName(info.CongestionState);
  // Millis takes nanoseconds, so the raw count() is right just as long as TCPInfo's durations
  // count in nanoseconds.
  r.RTTMillis = Millis(info.RTT.count());
  r.RTTVarMillis = Millis(info.RTTVar.count());
  r.RTOMillis = Millis(info.RTO.count());
  r.SendCwnd = info.SendCwnd;
  r.SendSsthresh = info.SendSsthresh;
  r.ReorderSeen = info.ReorderSeen;
  r.Counters = info.Counters;
  return r;
}

// Reads a live pcb field by field, so the caller must hold the core lock. The caller also says
// whether the pcb is merely bound, because the pcb's own state does not show it.
TCPInfo InfoOfPcb(const struct tcp_pcb* pcb, bool bound) {
  TCPInfo t;
  t.State = StateNumber(pcb, bound);
  t.CongestionState = CongestionNumber(pcb);
  // sa holds eight times the smoothed RTT and sv four times its variation,
  // both in slow-timer ticks; rto is in ticks.
  const int64_t tick_us = int64_t{TCP_SLOW_INTERVAL} * 1000;
  // Multiplying before dividing keeps fractions of a tick. With a 100 ms tick, sa = 4 gives 4 *
  // 100000 / 8 = 50000 us, half a tick; dividing first would give 0.
  t.RTT = base::microseconds(int64_t{pcb->sa} * tick_us / 8);
  t.RTTVar = base::microseconds(int64_t{pcb->sv} * tick_us / 4);
  t.RTO = base::microseconds(int64_t{pcb->rto} * tick_us);
  // Guards the two divisions below against an mss of 0.
  u16_t mss = pcb->mss > 0 ? pcb->mss : 1;
  // lwIP keeps the window in bytes; the report wants whole segments, rounded down: 14600 / 1460 =
  // 10, while 1000 / 1460 gives 0.
  t.SendCwnd = uint32_t(pcb->cwnd / mss);
  t.SendSsthresh = uint32_t(pcb->ssthresh / mss);
  // lwIP stores a pcb's ports in host byte order, so they need no swapping here.
  t.Local = base::AddrPort(FromLwip(pcb->local_ip), pcb->local_port);
  t.Remote = base::AddrPort(FromLwip(pcb->remote_ip), pcb->remote_port);
  // Without a record the counters stay empty and the row is still reported.
  if (const PcbRecord* r = FindRecord(pcb)) {
    t.ReorderSeen = r->reorder_seen;
    WalkConn(t.Counters, r->counters);
  }
  return t;
}

}  // namespace

// Passes bound as false, so a pcb that is bound but not connected would come out as CLOSED here,
// not BOUND.
TCPInfo InfoOf(const struct tcp_pcb* pcb) { return InfoOfPcb(pcb, false); }

}  // namespace internal

std::string StateName(int state) {
  // Indexed directly by state number, so the order matters; the empty entry 0 lets numbering start
  // at 1. 12 and 14 have names although StateNumber does not return them.
  static const char* const kNames[] = {"",           "ESTABLISHED", "SYN-SENT",   "SYN-RCVD",
                                       "FIN-WAIT1",  "FIN-WAIT2",   "TIME-WAIT",  "CLOSED",
                                       "CLOSE-WAIT", "LAST-ACK",    "LISTEN",     "CLOSING",
                                       "INITIAL",    "BOUND",       "CONNECTING", "ERROR"};
  if (state < 1 || state > 15) return "";
  return kNames[state];
}

std::string CongestionStateName(int state) {
  switch (state) {
    case 0:
      return "Open";
    case 1:
      return "RTORecovery";
    case 2:
      return "FastRecovery";
    case 3:
      return "SACKRecovery";
    case 4:
      return "Disorder";
  }
  return fmt::format("CongestionState({})", state);
}

double Millis(int64_t nanoseconds) { return double(nanoseconds / 1000) / 1000.0; }

void SortRows(std::vector<TCPConnStats>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const TCPConnStats& a, const TCPConnStats& b) {
    if (a.Remote != b.Remote) return a.Remote < b.Remote;
    return a.Local < b.Local;
  });
}

// The stack argument goes unused because lwIP's statistics and pcb lists are globals; the report
// therefore covers the connections of all interfaces together.
base::Result<NetstackStats> CollectNetstackStats(const Stack& /*stack*/) {
  NetstackStats out;
  struct stats_ copy;
  {
    // Held across the copy and the three list walks: lwIP may change counters, relink a list or
    // free a pcb as soon as the lock is released.
    internal::CoreLock lk;
    // A shallow copy: the memp entries still point into lwIP, so the walk over it has to stay
    // under the lock too.
    copy = lwip_stats;
    internal::WalkStack(out.Counters, copy);  // memp points at lwIP's own records
    for (const struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
      out.TCP.push_back(internal::Row(internal::InfoOfPcb(pcb, false)));
    }
    // lwIP moves a pcb to this separate list when it enters TIME_WAIT, so the active list alone
    // would miss it.
    for (const struct tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
      out.TCP.push_back(internal::Row(internal::InfoOfPcb(pcb, false)));
    }
    // The one list walked with bound set to true. Listening pcbs must not be passed to InfoOfPcb:
    // lwIP allocates them as the smaller tcp_pcb_listen, without the RTT and window fields.
    for (const struct tcp_pcb* pcb = tcp_bound_pcbs; pcb != nullptr; pcb = pcb->next) {
      out.TCP.push_back(internal::Row(internal::InfoOfPcb(pcb, true)));
    }
  }
  // The rows own their strings by now, so sorting needs no lock.
  SortRows(out.TCP);
  return out;
}

namespace {

// Whole values print as integers ("20", not "20.0"), others as the shortest
// text that reads back the same.
nlohmann::ordered_json Number(double v) {
  // The 9e15 limit lies just below 2^53 (about 9.007e15), where doubles still hold whole numbers
  // exactly and the cast to int64_t cannot overflow. 0.15 fails the floor test and stays a double.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) return int64_t(v);
  return v;
}

nlohmann::ordered_json CountersJSON(const std::map<std::string, uint64_t>& c) {
  // Starting from object() makes an empty map print as {} rather than null. The map iterates by
  // name and ordered_json keeps that order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : c) j[k] = v;
  return j;
}

}  // namespace

std::string NetstackStatsJSON(const NetstackStats& s) {
  // ordered_json prints keys in insertion order, so the order of the assignments below is the
  // order of the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["counters"] = CountersJSON(s.Counters);
  // Created as an array explicitly, so a stack without connections gives [] and not null.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const TCPConnStats& r : s.TCP) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["local"] = r.Local;
    row["remote"] = r.Remote;
    row["state"] = r.State;
    row["congestion_state"] = r.CongestionState;
    row["rtt_ms"] = Number(r.RTTMillis);
    row["rttvar_ms"] = Number(r.RTTVarMillis);
    row["rto_ms"] = Number(r.RTOMillis);
    row["snd_cwnd"] = r.SendCwnd;
    row["snd_ssthresh"] = r.SendSsthresh;
    row["reorder_seen"] = r.ReorderSeen;
    row["counters"] = CountersJSON(r.Counters);
    rows.push_back(std::move(row));
  }
  j["tcp"] = std::move(rows);
  return j.dump();
}

}  // namespace netstack
