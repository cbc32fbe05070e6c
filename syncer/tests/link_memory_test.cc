// Link memory: what survives a restart, when the file is rewritten, and
// the file's exact form.
#include "syncer/link_memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "testing/membership_fixtures.h"

namespace syncer {
namespace {

using namespace membershiptest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class LinkMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/link-memory-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File() const {
    auto text = base::ReadFileCapped(dir_ / kPeerLinksFileName, 1 << 20);
    return text ? *text : "";
  }
  // The file's modification count is not observable; a write is seen by
  // removing the file and looking whether it came back.
  bool Written() {
    const bool there = std::filesystem::exists(dir_ / kPeerLinksFileName);
    std::filesystem::remove(dir_ / kPeerLinksFileName);
    return there;
  }

  static PeerTier Tier(std::string id, std::string tier, base::WallTime handshake,
                       base::WallTime run_since = {}) {
    return PeerTier{.device_id = std::move(id),
                    .tier = std::move(tier),
                    .last_connected = handshake,
                    .down_since = run_since};
  }

  std::filesystem::path dir_;
  std::vector<std::string> logs_;
  logsink::LogFunc logf_ = [this](std::string_view l) { logs_.emplace_back(l); };
};

TEST_F(LinkMemoryTest, DownSinceSurvivesARestart) {
  const base::WallTime nine = At("2026-01-01T09:00:00Z");
  const base::WallTime ten = At("2026-01-01T10:00:00Z");
  const base::WallTime eleven = At("2026-01-01T11:00:00Z");
  {
    LinkMemory memory(dir_, logf_);
    auto out = memory.Observe({Tier("dev-b", "unreachable", nine, ten)});
    EXPECT_EQ(out[0].down_since, ten);
  }
  // The restarted engine knows no handshake and its silence run began at 11.
  LinkMemory restarted(dir_, logf_);
  auto out = restarted.Observe({Tier("dev-b", "unreachable", {}, eleven)});
  EXPECT_EQ(out[0].down_since, ten);
  EXPECT_EQ(out[0].last_connected, nine);

  // Connected at 12, silent again from 12:05: a new down period.
  const base::WallTime noon = At("2026-01-01T12:00:00Z");
  const base::WallTime later = At("2026-01-01T12:05:00Z");
  out = restarted.Observe({Tier("dev-b", "direct", noon)});
  EXPECT_EQ(out[0].down_since, base::WallTime{});
  out = restarted.Observe({Tier("dev-b", "unreachable", noon, later)});
  EXPECT_EQ(out[0].down_since, later);

  // A handshake seen only by the engine (between observations) also ends
  // the old period.
  LinkMemory other(dir_, logf_);
  out = other.Observe(
      {Tier("dev-b", "unreachable", At("2026-01-01T13:00:00Z"), At("2026-01-01T13:10:00Z"))});
  EXPECT_EQ(out[0].down_since, At("2026-01-01T13:10:00Z"));
  EXPECT_THAT(logs_, IsEmpty());
}

TEST_F(LinkMemoryTest, AnIdlePeerKeepsItsRememberedDownTime) {
  LinkMemory memory(dir_, logf_);
  const base::WallTime ten = At("2026-01-01T10:00:00Z");
  memory.Observe({Tier("dev-b", "unreachable", {}, ten)});
  auto idle = memory.Observe({Tier("dev-b", "idle", {})});
  EXPECT_EQ(idle[0].down_since, base::WallTime{});
  EXPECT_EQ(memory.Remembered().at("dev-b").down_since, ten);
  auto again = memory.Observe({Tier("dev-b", "unreachable", {}, At("2026-01-01T11:00:00Z"))});
  EXPECT_EQ(again[0].down_since, ten);
}

TEST_F(LinkMemoryTest, TheFileIsRewrittenWhenItMatters) {
  LinkMemory memory(dir_, logf_);
  base::WallTime t = At("2026-01-01T10:00:00Z");
  memory.Observe({Tier("dev-b", "direct", t)});
  EXPECT_TRUE(Written()) << "a peer first seen is written at once";

  // Handshakes every two minutes: one write an hour.
  int writes = 0;
  for (int i = 1; i <= 90; ++i) {
    memory.Observe({Tier("dev-b", "direct", t + base::minutes(2 * i))});
    if (Written()) ++writes;
  }
  EXPECT_EQ(writes, 3);  // at +60, +120 and +180 min

  // A down period beginning is written at once; so is a peer joining.
  memory.Observe({Tier("dev-b", "unreachable", t, t + base::hours(4))});
  EXPECT_TRUE(Written());
  memory.Observe({Tier("dev-b", "unreachable", t, t + base::hours(4)), Tier("dev-c", "direct", t)});
  EXPECT_TRUE(Written());
  memory.Observe({Tier("dev-b", "unreachable", t, t + base::hours(4)), Tier("dev-c", "direct", t)});
  EXPECT_FALSE(Written());

  // An empty list changes nothing; a peer missing from a list is dropped.
  memory.Observe({});
  EXPECT_FALSE(Written());
  EXPECT_EQ(memory.Remembered().size(), 2u);
  memory.Observe({Tier("dev-c", "direct", t)});
  EXPECT_TRUE(Written());
  EXPECT_THAT(memory.Remembered(), ElementsAre(::testing::Key("dev-c")));
}

TEST_F(LinkMemoryTest, TheFileIsCompactSortedAndInTheLocalZone) {
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  tzset();
  LinkMemory memory(dir_, logf_);
  memory.Observe(
      {Tier("dev-c", "direct", At("2026-01-01T10:00:00.25Z")),
       Tier("dev-b", "unreachable", At("2026-01-01T09:00:00Z"), At("2026-01-01T09:30:00Z")),
       Tier("dev-d", "unreachable", {}, At("2026-01-01T08:00:00.123456789Z"))});
  EXPECT_EQ(File(), R"({"dev-b":{"down_since":"2026-01-01T11:30:00+02:00",)"
                    R"("last_connected_at":"2026-01-01T11:00:00+02:00"},)"
                    R"("dev-c":{"last_connected_at":"2026-01-01T12:00:00.25+02:00"},)"
                    R"("dev-d":{"down_since":"2026-01-01T10:00:00.123456789+02:00"}})");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / kPeerLinksFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What one memory wrote, the next one reads back.
  EXPECT_EQ(LinkMemory(dir_, logf_).Remembered(), memory.Remembered());
}

TEST_F(LinkMemoryTest, DamagedFilesAndNoDirectory) {
  EXPECT_THAT(DecodeLinks("null"), IsEmpty());
  EXPECT_THAT(DecodeLinks("{not json"), IsEmpty());
  const LinkRecords partial = DecodeLinks(
      R"({"dev-a":{"last_connected_at":"2026-01-01T10:00:00Z"},"dev-b":{"down_since":7},)"
      R"("dev-c":{}})");
  EXPECT_THAT(partial, ElementsAre(::testing::Key("dev-a")));

  std::ofstream(dir_ / kPeerLinksFileName) << "{garbage";
  LinkMemory memory(dir_, logf_);
  memory.Observe({Tier("dev-b", "direct", At("2026-01-01T10:00:00Z"))});
  EXPECT_THAT(File(), HasSubstr("dev-b"));

  // Without a directory records are still rewritten from memory.
  LinkMemory in_memory("", logf_);
  in_memory.Observe({Tier("dev-b", "unreachable", {}, At("2026-01-01T10:00:00Z"))});
  auto out = in_memory.Observe({Tier("dev-b", "unreachable", {}, At("2026-01-01T11:00:00Z"))});
  EXPECT_EQ(out[0].down_since, At("2026-01-01T10:00:00Z"));
}

TEST_F(LinkMemoryTest, AWriteFailureIsLoggedAndRetried) {
  const std::filesystem::path gone = dir_ / "missing";
  LinkMemory memory(gone, logf_);
  memory.Observe({Tier("dev-b", "direct", At("2026-01-01T10:00:00Z"))});
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], HasSubstr("peer links: remember when each link was last up: "));
  std::filesystem::create_directory(gone);
  memory.Observe({Tier("dev-b", "direct", At("2026-01-01T10:01:00Z"))});
  EXPECT_TRUE(std::filesystem::exists(gone / kPeerLinksFileName));
  EXPECT_EQ(logs_.size(), 1u);
}

}  // namespace
}  // namespace syncer
