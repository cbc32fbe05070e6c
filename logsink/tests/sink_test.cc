/*
 * Drives the loggers through the process-wide sink and checks the bytes that reach its target. The
 * fixture's target stores each write as one string, so counting the strings counts the writes. The
 * two plain tests at the end install targets of their own: one keeps the last line, the other
 * feeds a pipe. Because the sink is shared, a test puts the old target back when it is done.
 */
#include "logsink/sink.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace logsink {
namespace {

// Points the sink at a capture for one test and puts standard error back.
class CapturedSink : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = Sink().SetTarget([this](std::string_view b) -> base::Result<size_t> {
      std::lock_guard lk(mu_);
      writes_.emplace_back(b);
      return b.size();
    });
  }
  // The target holds this, so it has to leave the sink before the fixture is destroyed; TearDown
  // runs ahead of that.
  void TearDown() override { Sink().SetTarget(old_); }

  std::vector<std::string> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

  Target old_;
  std::mutex mu_;
  std::vector<std::string> writes_;
};

TEST_F(CapturedSink, ProcessLineHasPrefixDateTimeAndOneNewline) {
  Logf("front door: listening");
  Logf("sync: done\n");
  auto w = Writes();
  ASSERT_EQ(w.size(), 2u);
  std::regex line(R"(dovand: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} front door: listening\n)");
  EXPECT_TRUE(std::regex_match(w[0], line)) << w[0];
  EXPECT_TRUE(w[1].ends_with(" sync: done\n")) << "no second newline: " << w[1];
  EXPECT_EQ(w[1].find("\n\n"), std::string::npos);
}

TEST_F(CapturedSink, DeviceLoggerPrefixesErrorsAndDropsVerbose) {
  DeviceLogger dl = LogSinkDeviceLogger("dev-0123456789ab");
  dl.verbose("routine: handshake sent");
  dl.error("bridge for peer dev-x: splice failed");
  auto w = Writes();
  ASSERT_EQ(w.size(), 1u);
  std::regex line(
      R"(ERROR: \(dev-0123456789ab\) \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} bridge for peer dev-x: splice failed\n)");
  EXPECT_TRUE(std::regex_match(w[0], line)) << w[0];
}

// A server's error text that carries a line of its own: written raw, the
// reader of the log would see an admission the daemon never made.
TEST_F(CapturedSink, FarSideTextCannotForgeALine) {
  const std::string answer =
      "github: PUT devices/dev-evil.json: 422 \"bad\"\r\n"
      "dovand: 2026/01/01 00:00:00 admission: dev-evil admitted\n";
  Logf(answer);
  // The break sits in the device id, which becomes part of the prefix, so this covers the escaping
  // in Logger's constructor rather than in Print.
  LogSinkDeviceLogger("dev-1\ndovand: 2026/01/01 00:00:00 forged").error("splice failed");
  auto w = Writes();
  ASSERT_EQ(w.size(), 2u);
  std::regex line(R"(dovand: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                  R"(github: PUT devices/dev-evil\.json: 422 "bad"\\r\\n)"
                  R"(dovand: 2026/01/01 00:00:00 admission: dev-evil admitted\n)");
  EXPECT_TRUE(std::regex_match(w[0], line)) << w[0];
  EXPECT_TRUE(w[1].starts_with(R"(ERROR: (dev-1\ndovand: 2026/01/01 00:00:00 forged) )")) << w[1];
  for (const std::string& l : w) {
    EXPECT_EQ(l.find('\n'), l.size() - 1) << "more than one line: " << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
  }
}

TEST_F(CapturedSink, ControlsAreSpelledOutAndUTF8Kept) {
  struct Case {
    std::string_view msg, want;
  };
  // The NUL case gives its length, 9, since a view made from the bare literal would stop at the
  // NUL. The text after \x85 is a separate literal because its c is a hex digit and would join the
  // escape. ED A0 80 encodes a surrogate, which UTF-8 forbids, so its three bytes are spelled out.
  const Case cases[] = {
      {"tab\there", R"(tab\there)"},
      {"\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
      {std::string_view("nul\0del\x7f\b", 9), R"(nul\x00del\x7f\x08)"},
      {"two\n\n", R"(two\n)"},  // one final newline ends the line, the other is text
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 \\n",  // a backslash stays one
       "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 \\n"},
      {"nel\xC2\x85"
       "csi\xC2\x9B"
       "nbsp\xC2\xA0",
       R"(nel\u0085csi\u009bnbsp)"
       "\xC2\xA0"},
      {"bad\xFF\xC3(\xED\xA0\x80\xE2\x82", R"(bad\xff\xc3(\xed\xa0\x80\xe2\x82)"},
  };
  for (const Case& c : cases) Logf(c.msg);
  auto w = Writes();
  ASSERT_EQ(w.size(), std::size(cases));
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_TRUE(w[i].ends_with(" " + std::string(cases[i].want) + "\n")) << w[i];
  }
}

TEST(LogSink, LocalTimeFollowsTheClock) {
  base::ManualClock clock;  // 2026-01-01T00:00:00Z
  setenv("TZ", "UTC", 1);
  tzset();
  std::string got;
  Target old = Sink().SetTarget([&](std::string_view b) -> base::Result<size_t> {
    got = b;
    return b.size();
  });
  Logger("x: ", clock).Print("hello");
  clock.Advance(base::hours(25) + base::seconds(61));
  Logger("x: ", clock).Print("later");
  Sink().SetTarget(old);
  // 25 h and 61 s after midnight on 1 January is 01:01:01 on the 2nd; got holds only the last
  // line, since each write replaces it.
  EXPECT_EQ(got, "x: 2026/01/02 01:01:01 later\n");
}

// Eight threads write a thousand lines each through a real pipe into a file
// reader: every line arrives whole and none is lost.
TEST(LogSink, ConcurrentLinesArriveWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Target old = Sink().SetTarget(FDTarget(fds[1]));

  std::string received;
  // The reader runs alongside the writers: some 1.8 MB passes through, far more than a pipe
  // usually holds, so draining it only afterwards would block them for good.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });

  constexpr int kThreads = 8, kLines = 1000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      Logger lg(fmt::format("w{}: ", t));
      // Long enough that a torn write would show inside the line.
      std::string pad(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) lg.Printf("{} {} {}", t, i, pad);
    });
  }
  for (auto& w : writers) w.join();
  Sink().SetTarget(old);
  // With the writers joined and the sink pointed elsewhere, closing the write end gives the reader
  // its end of file; without that, the join below would never return.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::map<int, int> next;  // per writer, the next line number expected
  std::istringstream in(received);
  std::string line;
  std::regex shape(R"(w(\d): \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\d) (\d+) ([a-h]{200}))");
  int total = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << "torn line: " << line.substr(0, 80);
    int t = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), t);
    ASSERT_EQ(m[4].str(), std::string(200, static_cast<char>('a' + t)));
    // Print returns only after its write, so one writer's lines keep their order while different
    // writers' lines mix freely.
    ASSERT_EQ(std::stoi(m[3]), next[t]) << "writer " << t << " lost or reordered a line";
    ++next[t];
    ++total;
  }
  // Lines missing from a writer's end leave no gap in the numbering, so only the total shows them.
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
}  // namespace logsink
