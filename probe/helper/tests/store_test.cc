// grants.json and the record in a temporary root.
#include "probe/helper/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe/helper/tests/temp_root.h"

namespace probe::helper {
namespace {

// The tests drive a Store over a temporary root and look at the bytes on disk, the parsed values
// it gives back and the lines it hands to its log callback. They cover two files: the grants,
// replaced as a whole through a temporary file, and the record, which grows by one JSON line per
// append and is read from its end. Several tests plant symbolic links or malformed text first, to
// show that the store neither follows links nor fails on bad content. The callback fills logged_,
// so that member must be declared before store_.
class StoreTest : public ::testing::Test {
 protected:
  TempRoot root_;
  std::vector<std::string> logged_;
  Store store_{root_.path(), [this](std::string_view l) { logged_.emplace_back(l); }};

  // Replaces the whole record with the given text, bypassing append, so a test can plant lines
  // that append would not write. The folders must exist first, or the stream would fail to open
  // without a word.
  void writeRecord(const std::string& text) {
    store_.ensureDirs();
    std::ofstream(store_.recordPath()) << text;
  }
};

TEST_F(StoreTest, WriteGrantsReplacesTheFileWithExactlyTheObject) {
  ASSERT_TRUE(store_.writeGrants(Json{{"see", true}, {"old", 1}}));
  ASSERT_TRUE(store_.writeGrants(Json{{"see", true}, {"at", "t"}, {"act", false}}));
  // The second write is not merged with the first: "old" is gone. The keys come out sorted, so the
  // bytes can be compared.
  EXPECT_EQ(readFile(store_.grantsPath()), "{\"act\":false,\"at\":\"t\",\"see\":true}\n");
  EXPECT_EQ(store_.grants(), (Json{{"act", false}, {"at", "t"}, {"see", true}}));
  struct stat st {};
  ASSERT_EQ(::stat(store_.grantsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A finished write leaves no temporary file, since it was renamed onto the grants file.
  EXPECT_FALSE(std::filesystem::exists(store_.supportDir() / ".grants.json.tmp"));
}

TEST_F(StoreTest, GrantsOfAMissingOrMalformedFileAreEmpty) {
  EXPECT_EQ(store_.grants(), Json::object());
  store_.ensureDirs();
  // "[true]" is valid JSON but not an object, so it counts as malformed like the broken texts.
  for (std::string text : {"not json", "[true]", "", "{\"see\":"}) {
    std::ofstream(store_.grantsPath()) << text;
    EXPECT_EQ(store_.grants(), Json::object()) << text;
  }
}

TEST_F(StoreTest, WriteGrantsNeverWritesThroughALinkAtTheTemporaryPath) {
  store_.ensureDirs();
  const auto victim = root_.path() / "victim";
  std::ofstream(victim) << "precious";
  // Occupies the temporary path in advance. Opening it in the plain way would follow the link and
  // overwrite the victim.
  std::filesystem::create_symlink(victim, store_.supportDir() / ".grants.json.tmp");
  ASSERT_TRUE(store_.writeGrants(Json{{"see", true}}));
  EXPECT_EQ(readFile(victim), "precious");
  // The write must also succeed despite the link, not merely spare its target.
  EXPECT_EQ(store_.grants(), (Json{{"see", true}}));
}

TEST_F(StoreTest, AGrantsFileThatIsALinkIsNotRead) {
  store_.ensureDirs();
  const auto other = root_.path() / "other.json";
  std::ofstream(other) << "{\"see\":true}";
  std::filesystem::create_symlink(other, store_.grantsPath());
  EXPECT_EQ(store_.grants(), Json::object());
}

TEST_F(StoreTest, AppendWritesOneSortedLineAndLogsIt) {
  store_.append(Json{{"ok", true}, {"action", "a/b"}, {"at", "t"}});
  store_.append(Json{{"ok", false}});
  EXPECT_EQ(readFile(store_.recordPath()),
            "{\"action\":\"a/b\",\"at\":\"t\",\"ok\":true}\n{\"ok\":false}\n");
  // The log gets the same text as the file, but without the newline.
  EXPECT_EQ(logged_, (std::vector<std::string>{"{\"action\":\"a/b\",\"at\":\"t\",\"ok\":true}",
                                               "{\"ok\":false}"}));
}

TEST_F(StoreTest, AppendNeverFollowsALinkAtTheRecordPathButStillLogs) {
  store_.ensureDirs();
  const auto victim = root_.path() / "victim";
  std::ofstream(victim) << "precious";
  std::filesystem::create_symlink(victim, store_.recordPath());
  store_.append(Json{{"ok", true}});
  EXPECT_EQ(readFile(victim), "precious");
  // The log callback is the second copy of each line and must get it even when the file cannot be
  // written.
  EXPECT_EQ(logged_.size(), 1u);
}

TEST_F(StoreTest, AppendPutsLoosenedFoldersAndFilesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  store_.ensureDirs();
  ASSERT_EQ(::chmod(store_.logDir().c_str(), 0777), 0);
  writeRecord("");
  // Hands the file to another owner and group, so that the append has ownership to restore as well
  // as modes.
  ASSERT_EQ(::chown(store_.recordPath().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(store_.recordPath().c_str(), 0600), 0);
  store_.append(Json{{"ok", true}});
  struct stat dir {
  }, file{};
  ASSERT_EQ(::stat(store_.logDir().c_str(), &dir), 0);
  ASSERT_EQ(::stat(store_.recordPath().c_str(), &file), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  EXPECT_EQ(dir.st_uid, 0u);
  EXPECT_EQ(file.st_mode & 07777, 0644u);
  EXPECT_EQ(file.st_uid, 0u);
  EXPECT_EQ(file.st_gid, 0u);
}

TEST_F(StoreTest, LastRecordsBoundsTheCount) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += "{\"i\":" + std::to_string(i) + "}\n";
  writeRecord(text);
  struct Case {
    std::int64_t n;
    std::size_t size;
    int first;
  };
  for (Case c : {Case{0, 1, 599}, Case{-5, 1, 599}, Case{3, 3, 597}, Case{10000, 500, 100}}) {
    auto lines = store_.lastRecords(c.n);
    ASSERT_EQ(lines.size(), c.size) << c.n;
    EXPECT_EQ(lines.front()["i"], c.first) << c.n;
    EXPECT_EQ(lines.back()["i"], 599) << c.n;
  }
}

TEST_F(StoreTest, LastRecordsKeepsBadLinesInPlaceAndSkipsBlankOnes) {
  // Five lines with text or without: the blank one is skipped, the two that are not objects become
  // empty objects in place, and the last counts although no newline ends it.
  writeRecord("{\"i\":1}\n\nnot json\n[1]\n{\"i\":2}");
  auto lines = store_.lastRecords(10);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], (Json{{"i", 1}}));
  EXPECT_EQ(lines[1], Json::object());
  EXPECT_EQ(lines[2], Json::object());
  EXPECT_EQ(lines[3], (Json{{"i", 2}}));
}

TEST_F(StoreTest, LastRecordsReadsOnlyTheTailOfAHugeRecord) {
  // A first line far longer than the tail: it is cut, and the line that
  // starts inside the tail's first bytes is dropped rather than misread.
  std::string text = "{\"big\":\"" + std::string(Store::kRecordTailBytes + 10, 'x') + "\"}\n";
  text += "{\"i\":1}\n{\"i\":2}\n";
  writeRecord(text);
  auto lines = store_.lastRecords(500);
  // Two and not three: the cut first line leaves no empty object behind, unlike a bad line that
  // was read whole.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (Json{{"i", 1}}));
  EXPECT_EQ(lines[1], (Json{{"i", 2}}));
}

TEST_F(StoreTest, LastRecordsOfNoRecordIsEmpty) { EXPECT_TRUE(store_.lastRecords(5).empty()); }

}  // namespace
}  // namespace probe::helper
