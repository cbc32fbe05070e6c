#include "daemon/daemon.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

namespace dovand {
namespace {

namespace fs = std::filesystem;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            fmt::format("daemon-test-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  Options Opts() {
    Options o;
    o.DataDir = (root_ / "a" / "data").string();
    o.BackendPort = 8080;
    o.Logger = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return o;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  fs::path root_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(DaemonTest, NewTouchesNothingAndStartCreatesTheDataDirectoryPrivate) {
  auto d = Daemon::New(Opts());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_EQ((*d)->currentState(), "unenrolled");
  EXPECT_EQ((*d)->SocketPath(), (root_ / "a" / "data" / "coravel.sock").string());
  EXPECT_TRUE((*d)->overlayDown());
  EXPECT_TRUE((*d)->currentTiers().empty());
  EXPECT_EQ((*d)->currentEngine(), nullptr);

  ASSERT_TRUE((*d)->Start());
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a" / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE((*d)->Close());
}

TEST_F(DaemonTest, NewFailsOnRefusedOptionsAndOnARandomSourceThatFails) {
  Options o = Opts();
  o.BackendPort = 0;
  auto d = Daemon::New(o);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "dovand: 0 is not the TCP port the local Wendle listens on");

  Seams seams;
  seams.random = [](std::span<uint8_t>) -> base::Status {
    return base::Failf("read the secure random source: out of entropy");
  };
  d = Daemon::New(Opts(), seams);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(),
            "dovand: make the peer-stamp token: read the secure random source: out of entropy");
}

TEST_F(DaemonTest, ThePeerStampTokenIsThirtyTwoHexDigitsAndFreshEachTime) {
  auto a = NewPeerStampToken();
  auto b = NewPeerStampToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

TEST_F(DaemonTest, StartFailsWhenTheDataDirectoryCannotBeMade) {
  fs::create_directories(root_ / "a");
  {
    std::FILE* f = std::fopen((root_ / "a" / "data").c_str(), "w");
    std::fclose(f);
  }
  auto d = Daemon::New(Opts());
  ASSERT_TRUE(d);
  auto st = (*d)->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("dovand: create the data directory: "))
      << st.error().text();
  EXPECT_TRUE((*d)->Close());
}

TEST_F(DaemonTest, CloseRunsOnceAndNeedsNoStart) {
  auto d = Daemon::New(Opts());
  ASSERT_TRUE(d);
  // Never started: nothing to wait for.
  EXPECT_TRUE((*d)->Close());
  EXPECT_TRUE((*d)->Close());
  EXPECT_TRUE((*d)->context().Done());
}

TEST_F(DaemonTest, TheQueueLaneProbeEndsWithTheDaemon) {
  Options o = Opts();
  o.QueuePort = 1;  // nothing listens: the probe keeps failing until Close
  o.QueuePrefixes = {"/jobs"};
  auto d = Daemon::New(o);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE((*d)->Start());
  EXPECT_TRUE((*d)->Close());
}

}  // namespace
}  // namespace dovand
