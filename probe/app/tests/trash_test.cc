// The freedesktop trash with real folders: the home trash, names already
// taken, and another file system's own trash (a tmpfs in a private mount
// namespace).
#include "probe/app/trash.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace probe {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string infoText(const std::string& path) {
  return "[Trash Info]\nPath=" + path + "\nDeletionDate=2026-01-01T00:00:00\n";
}

class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The deletion date is local time; the manual clock's start read in UTC.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    char tmpl[] = "/tmp/trash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ / "home" / ".local" / "share" / "Trash";
  }
  void TearDown() override { fs::remove_all(root_); }

  FreedesktopTrash trash() { return FreedesktopTrash({.homeTrash = home_, .clock = &clock_}); }

  fs::path root_, home_;
  base::ManualClock clock_;
};

TEST_F(TrashTest, MovesTheAppsFolderToTheHomeTrashWithItsInfo) {
  fs::path app = root_ / "apps" / "Wendle Probe";
  put(app / "bin" / "wendle-probe", "program");
  auto moved = trash().recycle(app);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, home_ / "files" / "Wendle Probe");
  EXPECT_FALSE(fs::exists(app));
  EXPECT_EQ(slurp(home_ / "files" / "Wendle Probe" / "bin" / "wendle-probe"), "program");
  EXPECT_EQ(slurp(home_ / "info" / "Wendle Probe.trashinfo"),
            infoText(FreedesktopTrash::encodePath(root_.string()) + "/apps/Wendle%20Probe"));
  // The trash is the person's alone.
  for (const fs::path& d : {home_, home_ / "files", home_ / "info"}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(TrashTest, ANameTheTrashHoldsGetsTheNextFreeOne) {
  // A folder that lost its info file still holds its name; being empty, a
  // plain rename would replace it without a word.
  fs::create_directories(home_ / "files" / "Wendle Probe.2");
  fs::path app = root_ / "apps" / "Wendle Probe";
  put(app / "n", "first");
  ASSERT_TRUE(trash().recycle(app));
  put(app / "n", "second");
  auto moved = trash().recycle(app);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, home_ / "files" / "Wendle Probe.3");
  EXPECT_EQ(slurp(home_ / "files" / "Wendle Probe" / "n"), "first");
  EXPECT_TRUE(fs::is_empty(home_ / "files" / "Wendle Probe.2"));
  EXPECT_EQ(slurp(home_ / "files" / "Wendle Probe.3" / "n"), "second");
  EXPECT_FALSE(fs::exists(home_ / "info" / "Wendle Probe.2.trashinfo"));
  EXPECT_TRUE(fs::exists(home_ / "info" / "Wendle Probe.3.trashinfo"));
}

TEST_F(TrashTest, PathsAreWrittenAsURLs) {
  EXPECT_EQ(FreedesktopTrash::encodePath("/opt/Wendle Probe/a%b#c?é~x_y-z.1"),
            "/opt/Wendle%20Probe/a%25b%23c%3F%C3%A9~x_y-z.1");
  fs::path odd = root_ / "100% sure";
  put(odd, "x");
  ASSERT_TRUE(trash().recycle(odd));
  EXPECT_EQ(slurp(home_ / "info" / "100% sure.trashinfo"),
            infoText(FreedesktopTrash::encodePath(root_.string()) + "/100%25%20sure"));
}

TEST_F(TrashTest, WhatCannotBeTrashedLeavesNoInfoBehind) {
  auto missing = trash().recycle(root_ / "apps" / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "trash: " + (root_ / "apps" / "gone").string() + ": No such file or directory");
  EXPECT_FALSE(trash().recycle("/"));
  EXPECT_TRUE(!fs::exists(home_ / "info") || fs::is_empty(home_ / "info"));
}

// An item on another file system goes to that file system's trash, with its
// Path relative to the top directory.
TEST_F(TrashTest, AnItemOnAnotherFileSystemGoesToThatFileSystemsTrash) {
  fs::path top = root_ / "volume";
  fs::create_directories(top);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
      ::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
    GTEST_SKIP() << "needs root to mount a file system in a namespace of its own";
  }
  const std::string uid = std::to_string(::getuid());
  struct Case {
    const char* what;
    mode_t sharedTrash;  // 0: none
    fs::path expectedDir;
  };
  const std::vector<Case> cases = {
      {"no shared trash", 0, top / (".Trash-" + uid)},
      {"a shared trash without the sticky bit is not used", 0777, top / (".Trash-" + uid)},
      {"a sticky shared trash", 01777, top / ".Trash" / uid},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(top / ".Trash");
    fs::remove_all(top / (".Trash-" + uid));
    if (k.sharedTrash) {
      ASSERT_EQ(::mkdir((top / ".Trash").c_str(), 0700), 0);
      ASSERT_EQ(::chmod((top / ".Trash").c_str(), k.sharedTrash), 0);
    }
    put(top / "apps" / "Wendle Probe" / "n", "x");
    auto moved = trash().recycle(top / "apps" / "Wendle Probe");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(*moved, k.expectedDir / "files" / "Wendle Probe");
    EXPECT_EQ(slurp(k.expectedDir / "info" / "Wendle Probe.trashinfo"),
              infoText("apps/Wendle%20Probe"));
    EXPECT_FALSE(fs::exists(home_ / "files" / "Wendle Probe"));
  }
  ::umount2(top.c_str(), MNT_DETACH);
}

// A bind mount shares the home trash's device, but a rename out of it fails
// all the same: its items go to the trash at the bind mount's top.
TEST_F(TrashTest, AnItemOnABindMountGoesToTheTrashAtItsTop) {
  fs::path source = root_ / "source", top = root_ / "bound";
  fs::create_directories(source);
  fs::create_directories(top);
  fs::create_directories(home_);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
      ::mount(source.c_str(), top.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "needs root to bind a folder in a mount namespace of its own";
  }
  put(top / "Wendle Probe" / "n", "x");
  auto moved = trash().recycle(top / "Wendle Probe");
  ASSERT_TRUE(moved) << moved.error().text();
  fs::path own = top / (".Trash-" + std::to_string(::getuid()));
  EXPECT_EQ(*moved, own / "files" / "Wendle Probe");
  EXPECT_EQ(slurp(own / "info" / "Wendle Probe.trashinfo"), infoText("Wendle%20Probe"));
  ::umount2(top.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace probe
