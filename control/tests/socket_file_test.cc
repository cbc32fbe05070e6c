#include "control/socket_file.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace control {
namespace {

namespace fs = std::filesystem;

// A listening Unix socket at path; closing it leaves the file behind, as a
// daemon that died does.
int Listen(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

class SocketFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("socket-file-{}", ::getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SocketFileTest, ALiveSocketStaysAndAStaleOneGoes) {
  fs::path sock = dir_ / "coravel.sock";
  int fd = Listen(sock);
  auto probe = ProbeSocket(sock);
  ASSERT_FALSE(probe);
  EXPECT_TRUE(base::Is(probe.error(), ErrLive));
  EXPECT_TRUE(RemoveUnansweredSocket(sock));
  EXPECT_TRUE(fs::exists(sock));

  ::close(fd);  // the file stays; nothing answers on it now
  EXPECT_TRUE(ProbeSocket(sock));
  EXPECT_TRUE(RemoveUnansweredSocket(sock));
  EXPECT_FALSE(fs::exists(sock));

  // Missing: nothing to do, no error.
  EXPECT_TRUE(RemoveUnansweredSocket(sock));
}

TEST_F(SocketFileTest, AFileThatIsNoSocketIsLeftAlone) {
  fs::path p = dir_ / "plain";
  std::FILE* f = std::fopen(p.c_str(), "w");
  std::fclose(f);
  EXPECT_TRUE(RemoveUnansweredSocket(p));
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(SocketPathFor("/var/d"), "/var/d/coravel.sock");
}

}  // namespace
}  // namespace control
