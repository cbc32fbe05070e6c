// The control server on a real socket: one daemon per socket (the lock, the
// live-socket probe, a socket left by a killed process), what is refused at
// the path, the modes of the socket and its lock file, and Close.
#include "control/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "control/socket_file.h"
#include "drain/drain.h"
#include "netio/kernel.h"
#include "testing/child_process.h"
#include "testing/shell.h"

namespace control {
namespace {

namespace fs = std::filesystem;

// The parent test passes its socket path to the child process under this name; where it is unset,
// the child test skips itself.
constexpr const char* kChildSocketEnv = "CONTROL_TEST_CHILD_SOCKET";

// Each test gets a fresh temporary directory, so a lock or socket left by one test can't affect
// the next. TearDown removes the whole directory, including lock files that a server's Close
// leaves in place.
class ControlServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/control-server-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = SocketPathFor(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Config ConfigFor(const std::string& path) {
    Config cfg;
    cfg.SocketPath = path;
    cfg.State = [] { return std::string("running"); };
    return cfg;
  }

  // GET /status through curl: the status line's code, or "000".
  std::string StatusCode() {
    // curl prints 000 when no HTTP reply came, so tests for a dead server compare against 200 and
    // need no particular failure. The five-second limit stops a socket that accepts but never
    // replies from hanging the test.
    return shelltest::Output("curl -s -o /dev/null -w '%{http_code}' --max-time 5 --unix-socket " +
                             path_ + " http://localhost/status");
  }

  // lstat looks at the path itself, not at what a link points to. The mask drops the file type and
  // keeps the permission bits, and a missing file gives 0, which fails a comparison with 0600.
  static unsigned ModeOf(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static bool IsSocket(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(ControlServer, ServesOnA0600SocketBesideA0600LockAndRemovesOnlyTheSocketOnClose) {
  // A permissive umask must not leak into the socket's mode.
  const mode_t old = ::umask(0);
  // With umask 0 a plain bind would leave the socket at 0777, so the 0600 found below has to come
  // from the server. The umask belongs to the whole process, so it is put back before an assertion
  // can leave the test.
  auto s = ServeConfig(ConfigFor(path_));
  ::umask(old);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(IsSocket(path_));
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ModeOf(path_ + ".lock"), 0600u);
  EXPECT_EQ(StatusCode(), "200");

  auto first = (*s)->Close();
  EXPECT_TRUE(first) << first.error().text();
  EXPECT_FALSE(fs::exists(path_));
  // The lock file stays on purpose: if it were unlinked, one process could hold a lock on the old
  // inode while another locks a new file of the same name.
  EXPECT_TRUE(fs::exists(path_ + ".lock"));
  EXPECT_NE(StatusCode(), "200");

  // A second Close gives the same result and removes nothing more: a
  // socket nobody answers on, left at the path meanwhile, stays.
  auto stale = netio::Listen("unix", path_);
  ASSERT_TRUE(stale) << stale.error().text();
  (void)(*stale)->Close();
  // The last check depends on this: closing the plain listener must leave its file, or there would
  // be nothing for the second Close to spare.
  ASSERT_TRUE(IsSocket(path_));
  auto second = (*s)->Close();
  EXPECT_TRUE(second);
  EXPECT_TRUE(IsSocket(path_));
}

TEST_F(ControlServer, ASecondServerOnThePathIsRefusedByTheLock) {
  auto first = ServeConfig(ConfigFor(path_));
  ASSERT_TRUE(first) << first.error().text();
  // Both servers run in this one process, so the lock must also conflict between two takers in the
  // same process, which POSIX fcntl record locks would not do.
  auto second = ServeConfig(ConfigFor(path_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "control: " + path_ +
                ".lock: a live daemon holds this data dir's lock; a second daemon here would be a "
                "twin of it — not starting");
  EXPECT_TRUE(base::Is(second.error(), ErrLockHeld));
  // The first one serves on, untouched.
  EXPECT_EQ(StatusCode(), "200");
  EXPECT_TRUE((*first)->Close());
}

TEST_F(ControlServer, AServerWithoutTheLockIsStillGuardedByTheLiveSocket) {
  // A default-constructed lock holds nothing, so the first server runs unlocked. The second start
  // then gets past the lock and is stopped by the probe, hence ErrLive here and not ErrLockHeld.
  auto first = ServeConfig(ConfigFor(path_), SocketLock());
  ASSERT_TRUE(first) << first.error().text();
  auto second = ServeConfig(ConfigFor(path_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "control: " + path_ +
                                       " is held by a live daemon; a second one on this data dir "
                                       "would be a twin of it — not starting");
  EXPECT_TRUE(base::Is(second.error(), ErrLive));
  EXPECT_EQ(StatusCode(), "200");
  EXPECT_TRUE((*first)->Close());
}

TEST_F(ControlServer, TheLockTakenBeforehandIsHeldUntilTheServerCloses) {
  auto lock = TakeSocketLock(path_);
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(lock->Held());
  auto again = TakeSocketLock(path_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrLockHeld));

  // Moving the lock in hands it to the server, which keeps it until Close; the takes before and
  // after Close show both ends of that span.
  auto s = ServeConfig(ConfigFor(path_), std::move(*lock));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(TakeSocketLock(path_));
  EXPECT_TRUE((*s)->Close());
  auto after = TakeSocketLock(path_);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->Held());

  // Holding a lock is not enough by itself: one taken for a different path does not let a start on
  // path_ through.
  auto other = TakeSocketLock(path_ + "-other");
  ASSERT_TRUE(other);
  auto mismatched = ServeConfig(ConfigFor(path_), std::move(*other));
  EXPECT_FALSE(mismatched);
}

TEST_F(ControlServer, WhatIsNotASocketAtThePathStopsTheStartAndStays) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each one gets the
    // path as its argument.
    void (*make)(const std::string&);
  } cases[] = {
      {"a regular file", [](const std::string& p) { std::ofstream(p) << "keep me"; }},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(path_);
    auto s = ServeConfig(ConfigFor(path_));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "control: " + path_ + " exists and is not a socket");
    EXPECT_TRUE(fs::exists(path_));
    // The refused start released its lock.
    EXPECT_TRUE(TakeSocketLock(path_));
    // The next case needs an empty path, and remove_all handles both the file and the directory.
    fs::remove_all(path_);
  }
}

TEST_F(ControlServer, ALinkPlantedAtTheLockIsNotFollowed) {
  const fs::path target = dir_ / "elsewhere";
  // The link dangles: its target does not exist. Creating the lock file through it would make the
  // target appear, so the target's absence afterwards shows that the link was not followed.
  fs::create_symlink(target, path_ + ".lock");
  auto s = ServeConfig(ConfigFor(path_));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(StatusCode(), "200");
  EXPECT_TRUE((*s)->Close());
}

TEST_F(ControlServer, AnEmptyPathIsRefused) {
  auto s = ServeConfig(Config{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "control: socket path is empty");
}

TEST_F(ControlServer, ASocketLeftByAKilledServerIsClearedAndServedAgain) {
  // /proc/self/exe runs this same test binary again, and the filter limits it to the one test that
  // serves and waits.
  auto child = childtest::ChildProcess::Start(
      {"/proc/self/exe", "--gtest_filter=ControlServerChild.ServesUntilKilled"},
      {std::string(kChildSocketEnv) + "=" + path_});
  ASSERT_TRUE(child) << child.error().text();
  // The child prints this word only after ServeConfig has succeeded, so its lock and socket are in
  // place before the next start is tried.
  ASSERT_TRUE((*child)->WaitForStderr("serving", std::chrono::seconds(20)));

  // While it lives, its lock keeps a second server off.
  auto refused = ServeConfig(ConfigFor(path_));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrLockHeld));

  (*child)->Signal(SIGKILL);
  // SIGKILL can't be caught, so the child never reaches Close: its socket file stays, while its
  // lock no longer stops a new start.
  auto end = (*child)->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->signaled);
  ASSERT_TRUE(IsSocket(path_)) << "the killed server left no socket behind";
  EXPECT_NE(StatusCode(), "200");

  auto s = ServeConfig(ConfigFor(path_));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(StatusCode(), "200");
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_TRUE((*s)->Close());
}

TEST_F(ControlServer, DrainedAsADoorItTakesNoOneAndCloseStillRemovesTheSocket) {
  auto s = ServeConfig(ConfigFor(path_));
  ASSERT_TRUE(s) << s.error().text();
  // Draining stops the server from answering but does not replace Close, which still has to run to
  // remove the socket file.
  auto st = drain::Close({*s});
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_NE(StatusCode(), "200");
  EXPECT_TRUE(IsSocket(path_));  // drained, not closed: the file stays
  EXPECT_TRUE((*s)->Close());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ControlServer, DialReachesTheServerAndFailsOnceItIsClosed) {
  auto s = ServeConfig(ConfigFor(path_));
  ASSERT_TRUE(s) << s.error().text();
  auto c = Dial(path_, std::chrono::seconds(10));
  ASSERT_TRUE(c) << c.error().text();
  (void)(*c)->Close();
  EXPECT_TRUE((*s)->Close());
  // Close has already removed the socket file, so there is nothing to connect to; the second is
  // only an upper bound.
  EXPECT_FALSE(Dial(path_, std::chrono::seconds(1)));
}

// The server run by ASocketLeftByAKilledServerIsClearedAndServedAgain in a
// child process of its own; skipped when run by itself.
TEST(ControlServerChild, ServesUntilKilled) {
  const char* path = std::getenv(kChildSocketEnv);
  if (!path) GTEST_SKIP() << "runs only as the child of a server test";
  Config cfg;
  cfg.SocketPath = path;
  auto s = ServeConfig(cfg);
  ASSERT_TRUE(s) << s.error().text();
  std::fprintf(stderr, "serving\n");
  // pause returns after a handled signal, so the loop keeps the process, and with it the server in
  // s, alive until it is killed.
  for (;;) ::pause();
}

}  // namespace
}  // namespace control
