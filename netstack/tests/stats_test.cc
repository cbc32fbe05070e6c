// The network-stack report's tables and JSON: state names, congestion
// state names, the millisecond rule, row order and the exact JSON shape.
#include <gtest/gtest.h>

#include "netstack/stats.h"

namespace netstack {
namespace {

// Feeds fixed numbers and rows to the report's helpers, then compares its JSON as whole strings,
// with no stack or connection involved. State numbers start at 1, so want[0] is the name of state
// 1, and the numbers on either side of the range, 0 and 16, give an empty name.
TEST(NetstackReport, StateNamesFollowTheStateNumbers) {
  const char* want[] = {"ESTABLISHED", "SYN-SENT", "SYN-RCVD",   "FIN-WAIT1",  "FIN-WAIT2",
                        "TIME-WAIT",   "CLOSED",   "CLOSE-WAIT", "LAST-ACK",   "LISTEN",
                        "CLOSING",     "INITIAL",  "BOUND",      "CONNECTING", "ERROR"};
  for (int i = 1; i <= 15; i++) EXPECT_EQ(StateName(i), want[i - 1]) << i;
  EXPECT_EQ(StateName(0), "");
  EXPECT_EQ(StateName(16), "");
}

// A number without a name, negative ones included, keeps its value in the text, so 5 still shows
// up as CongestionState(5).
TEST(NetstackReport, CongestionStateNamesAndTheFallback) {
  struct {
    int n;
    const char* name;
  } cases[] = {
      {0, "Open"},     {1, "RTORecovery"},        {2, "FastRecovery"},        {3, "SACKRecovery"},
      {4, "Disorder"}, {5, "CongestionState(5)"}, {-1, "CongestionState(-1)"}};
  for (const auto& c : cases) EXPECT_EQ(CongestionStateName(c.n), c.name) << c.n;
}

// The input is in nanoseconds: 1,500,999 is cut to 1500 microseconds and then gives 1.5 ms, while
// 999 is cut to 0. The expected values are exact in binary, so plain equality works.
TEST(NetstackReport, DurationsBecomeMillisecondsThroughWholeMicroseconds) {
  EXPECT_EQ(Millis(1'500'000), 1.5);
  EXPECT_EQ(Millis(1'500'999), 1.5);  // sub-microsecond parts dropped
  EXPECT_EQ(Millis(2'000'000'000), 2000.0);
  EXPECT_EQ(Millis(999), 0.0);
}

TEST(NetstackReport, RowsSortByRemoteThenLocalByteOrder) {
  std::vector<TCPConnStats> rows(4);
  rows[0].Remote = "100.64.0.9:80";
  rows[0].Local = "100.64.0.1:2";
  rows[1].Remote = "100.64.0.10:80";
  rows[1].Local = "100.64.0.1:1";
  rows[2].Remote = "100.64.0.9:80";
  rows[2].Local = "100.64.0.1:10";
  rows[3].Remote = "";
  rows[3].Local = "";
  SortRows(rows);
  EXPECT_EQ(rows[0].Remote, "");
  // An empty remote sorts first, and ports compare as text too, so local port 10 comes before port
  // 2.
  EXPECT_EQ(rows[1].Remote, "100.64.0.10:80");  // '1' < '9' byte by byte
  EXPECT_EQ(rows[2].Local, "100.64.0.1:10");
  EXPECT_EQ(rows[3].Local, "100.64.0.1:2");
}

TEST(NetstackReport, AnEmptyReportHasAnEmptyObjectAndAnEmptyArray) {
  EXPECT_EQ(NetstackStatsJSON({}), R"({"counters":{},"tcp":[]})");
}

TEST(NetstackReport, JSONKeysComeInTheTablesOrderAndCountersByName) {
  NetstackStats s;
  // Given out of name order on purpose, as are the row's counters below, so the expected text
  // shows the sorting.
  s.Counters = {{"tcp.xmit", 7}, {"ip.recv", 3}, {"memp.TCP_PCB.used", 2}};
  TCPConnStats r;
  r.Local = "100.64.0.1:49152";
  r.Remote = "100.64.0.2:80";
  r.State = "ESTABLISHED";
  r.CongestionState = "Open";
  r.RTTMillis = 1.5;
  r.RTTVarMillis = 0.75;
  r.RTOMillis = 200;
  r.SendCwnd = 10;
  // The largest 32-bit unsigned value; it has to print as a positive number, not as -1.
  r.SendSsthresh = 4294967295u;
  r.ReorderSeen = true;
  r.Counters = {{"segs_out", 12}, {"bytes_sent", 4096}};
  s.TCP.push_back(r);
  EXPECT_EQ(NetstackStatsJSON(s),
            R"({"counters":{"ip.recv":3,"memp.TCP_PCB.used":2,"tcp.xmit":7},)"
            R"("tcp":[{"local":"100.64.0.1:49152","remote":"100.64.0.2:80","state":"ESTABLISHED",)"
            R"("congestion_state":"Open","rtt_ms":1.5,"rttvar_ms":0.75,"rto_ms":200,)"
            R"("snd_cwnd":10,"snd_ssthresh":4294967295,"reorder_seen":true,)"
            R"("counters":{"bytes_sent":4096,"segs_out":12}}]})");
}

}  // namespace
}  // namespace netstack
