/*
 * Checks the file helpers on real files, in a temporary directory made anew for each test and
 * removed after it. Failures are provoked through the system itself: a file size limit, a
 * directory in the way, a missing parent, threads racing for one name. Besides content and error
 * text, many tests compare Names() with the exact expected list, so that a leftover temporary file
 * fails them.
 */
#include "base/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/scratch_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "base-files-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer, and
    // tmpl holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    // Directory iteration has no specified order; sorting lets callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits and keeps the permission, set-id and sticky bits: 0100644 becomes
    // 0644.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesContentAndMode) {
  const fs::path p = dir_ / "controlplane-cache.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old\n", 0644));
  EXPECT_EQ(ModeOf(p), 0644u);
  // The mode differs from the first write's, which shows that it comes from the argument and not
  // from the file being replaced.
  ASSERT_TRUE(WriteFileAtomic(p, "new content\n", 0600));
  EXPECT_EQ(Slurp(p), "new content\n");
  EXPECT_EQ(ModeOf(p), 0600u);
  ASSERT_TRUE(WriteFileAtomic(p, "", 0600));
  // Slurp also returns "" for a file that is absent, so it takes the Names check below to show
  // that the empty file exists.
  EXPECT_EQ(Slurp(p), "");
  EXPECT_EQ(Names(), std::vector<std::string>{"controlplane-cache.json"})
      << "no temporary file left";
}

using scratch::FileSizeLimit;

TEST_F(FilesTest, FailedAtomicWriteKeepsOldFileAndLeavesNoTemporary) {
  const fs::path p = dir_ / "admissions.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old ledger\n", 0644));
  Status st;
  {
    // The limit lives only in this block, so st is declared outside it. Writing 4096 bytes runs
    // past the 64 allowed, after the old file was written without a limit.
    FileSizeLimit limit(64);
    ASSERT_TRUE(limit.ok());
    st = WriteFileAtomic(p, std::string(4096, 'x'), 0644);
  }
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr(p.string()));
  EXPECT_THAT(st.error().text(), HasSubstr("file too large"));
  EXPECT_EQ(Slurp(p), "old ledger\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"admissions.json"});
}

TEST_F(FilesTest, FailedRenameLeavesNoTemporary) {
  const fs::path p = dir_ / "peer-links.json";
  fs::create_directory(p);  // a file cannot be renamed over a directory
  auto st = WriteFileAtomic(p, "{}", 0600);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr(p.string()));
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(Names(), std::vector<std::string>{"peer-links.json"});
}

TEST_F(FilesTest, AtomicWriteIntoMissingDirectoryIsNotExist) {
  auto st = WriteFileAtomic(dir_ / "missing" / "x.json", "{}", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotExist)) << st.error().text();
}

TEST_F(FilesTest, ExclusiveCreateHasOneWinner) {
  const fs::path p = dir_ / "device-id";
  constexpr int kRacers = 8;
  // Sized up front, so each racer assigns its own element without a lock and nothing is
  // reallocated under them.
  std::vector<Status> results(kRacers);
  {
    // The jthreads join when this block ends, so results is read only after every racer has
    // finished. Each lambda copies i, because the loop goes on changing it.
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back(
          [&, i] { results[i] = CreateExclusive(p, "dev-00000000000" + std::to_string(i), 0600); });
    }
  }
  int winner = -1;
  for (int i = 0; i < kRacers; ++i) {
    if (results[i]) {
      EXPECT_EQ(winner, -1) << "two creators won";
      winner = i;
    } else {
      EXPECT_TRUE(Is(results[i].error(), ErrExist)) << results[i].error().text();
      EXPECT_EQ(results[i].error().text(), "create " + p.string() + ": file exists");
    }
  }
  ASSERT_NE(winner, -1);
  // The content ends in the creator's index, so racer 3 must leave "dev-000000000003"; a loser's
  // or a mixed content would show.
  EXPECT_EQ(Slurp(p), "dev-00000000000" + std::to_string(winner)) << "the winner's whole content";
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"device-id"});
}

TEST_F(FilesTest, ReadCappedBoundsAndSentinels) {
  const fs::path p = dir_ / "network.json";
  ASSERT_TRUE(WriteFileAtomic(p, "0123456789", 0600));
  // The file has ten bytes: a cap of 10 reads it and a cap of 9 refuses it, so the cap is
  // inclusive and nothing is silently cut.
  EXPECT_EQ(ReadFileCapped(p, 10).value(), "0123456789");
  auto over = ReadFileCapped(p, 9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrTooLarge));
  EXPECT_THAT(over.error().text(), HasSubstr(p.string()));

  auto missing = ReadFileCapped(dir_ / "nope", 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(Is(missing.error(), ErrExist));
  EXPECT_EQ(missing.error().text(),
            "open " + (dir_ / "nope").string() + ": no such file or directory");

  // Files whose size the kernel does not know still read to their end.
  auto proc = ReadFileCapped("/proc/self/status", 1 << 20);
  ASSERT_TRUE(proc) << proc.error().text();
  EXPECT_THAT(*proc, HasSubstr("Name:"));
}

TEST_F(FilesTest, MkdirAllMakesParentsAndRefusesFiles) {
  // The empty last component gives the path a trailing slash, a form MkdirAll must accept too.
  const fs::path deep = dir_ / "networks" / "net-0123456789ab" / "";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  // The intermediate directory gets the requested mode as well, not just the last one.
  EXPECT_EQ(ModeOf(dir_ / "networks"), 0700u);
  EXPECT_TRUE(MkdirAll(deep, 0700)) << "an existing directory is fine";

  ASSERT_TRUE(WriteFileAtomic(dir_ / "file", "x", 0600));
  auto st = MkdirAll(dir_ / "file" / "sub", 0700);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("not a directory"));
}

TEST_F(FilesTest, TempFileIsGoneOnEveryWayOut) {
  {
    auto tmp = TempFile::Create(dir_, "active.tmp");
    ASSERT_TRUE(tmp) << tmp.error().text();
    EXPECT_THAT(tmp->path().filename().string(),
                ::testing::MatchesRegex("active\\.tmp[0-9a-f]{12}"));
    ASSERT_TRUE(tmp->Write("net-0123456789ab\n"));
    EXPECT_EQ(Names().size(), 1u);
  }
  EXPECT_TRUE(Names().empty()) << "dropped without being put in place";

  fs::create_directory(dir_ / "active");  // nothing can be renamed over it
  auto tmp = TempFile::Create(dir_, "active.tmp");
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->Write("x"));
  // The failed rename must keep the temporary and its content, since the same object is renamed
  // again below once the obstacle is gone.
  EXPECT_FALSE(tmp->RenameOver(dir_ / "active"));
  fs::remove(dir_ / "active");
  ASSERT_TRUE(tmp->RenameOver(dir_ / "active")) << "a failed rename can be tried again";
  EXPECT_EQ(Slurp(dir_ / "active"), "x");
  EXPECT_EQ(Names(), std::vector<std::string>{"active"});

  auto second = TempFile::Create(dir_, "key.tmp");
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Write("y"));
  // Unlike RenameOver, LinkAs refuses a name that is taken. The final Names check runs while
  // second is still in scope, so the failed link itself must already have removed the temporary,
  // without waiting for the destructor.
  auto linked = second->LinkAs(dir_ / "active");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Is(linked.error(), ErrExist)) << linked.error().text();
  EXPECT_EQ(Slurp(dir_ / "active"), "x") << "the existing file wins";
  EXPECT_EQ(Names(), std::vector<std::string>{"active"});
}

}  // namespace
}  // namespace base
