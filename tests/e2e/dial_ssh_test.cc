// ssh through `dovand dial`: station B runs a real sshd on 127.0.0.1:22
// and opens its ssh door; ssh on another station, with `dovand dial` as its
// proxy command, runs a command on B and copies 10 MB both ways, over A's
// tunnel to B, and from a member C that holds no tunnel to B through the
// authority's chain dial.
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

#include "tests/e2e/dovand_github.h"

namespace e2e {
namespace {

class DialSSH : public DovandGitHub {
 protected:
  DialSSH() : DovandGitHub("ds") {}

  void TearDown() override {
    if (sshd_) {
      sshd_->Signal(SIGTERM);
      (void)sshd_->Wait(5s);
    }
    DovandGitHub::TearDown();
  }

  // A host key, a client key allowed in, and sshd's own configuration, all
  // in the test's directory; sshd runs in namespace i on 127.0.0.1:22.
  void StartSSHD(int i) {
    if (::access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "needs openssh-server";
    std::string out;
    ASSERT_TRUE(shelltest::Run(
        fmt::format("ssh-keygen -q -t ed25519 -N '' -f {0}/host_key && "
                    "ssh-keygen -q -t ed25519 -N '' -f {0}/id && cp {0}/id.pub {0}/authorized_keys",
                    dir_.string()),
        &out))
        << out;
    std::ofstream(dir_ / "sshd_config") << fmt::format(
        "ListenAddress 127.0.0.1:22\n"
        "HostKey {0}/host_key\n"
        "PidFile {0}/sshd.pid\n"
        "AuthorizedKeysFile {0}/authorized_keys\n"
        "UsePAM no\n"
        "StrictModes no\n"
        "PermitRootLogin prohibit-password\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "Subsystem sftp internal-sftp\n",
        dir_.string());
    // The privilege-separation directory sshd insists on.
    ::mkdir("/run/sshd", 0755);
    auto d = ChildProcess::Start({"ip", "netns", "exec", ns_[i]->name(), "/usr/sbin/sshd", "-D",
                                  "-e", "-f", (dir_ / "sshd_config").string()});
    ASSERT_TRUE(d);
    sshd_ = std::move(*d);
    ASSERT_TRUE(sshd_->WaitForStderr("Server listening on 127.0.0.1 port 22", 10s))
        << sshd_->Stderr();
  }

  // ssh from namespace i, through the dial client on station s's socket,
  // to the host; the remote command and the local redirections in args.
  std::string SSH(int i, const Station& s, const std::string& host, const std::string& args) {
    const std::string proxy = fmt::format("{} dial -socket {} %h %p", DOVAND_PATH, s.Socket());
    return In(i, fmt::format("ssh -o BatchMode=yes -o StrictHostKeyChecking=no "
                             "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
                             "-o ConnectTimeout=30 -i {}/id -o ProxyCommand='{}' root@{} {}",
                             dir_.string(), proxy, host, args));
  }

  // Runs a command on the host over ssh from namespace i and copies a 10 MB
  // file there and back, each checked byte for byte.
  void RunAndCopyBothWays(int i, const Station& s, const std::string& host,
                          const std::string& tag) {
    std::string out;
    // The command runs in B's namespace: its link address shows.
    EXPECT_TRUE(Eventually(
        [&] {
          out.clear();
          return shelltest::Run(SSH(i, s, host, "ip -4 -o addr show"), &out) &&
                 out.find("10.78.2.2/") != std::string::npos;
        },
        60s))
        << out << "\n"
        << s.daemon->Stderr();

    const auto up = dir_ / (tag + "-up.bin");
    const auto there = dir_ / (tag + "-there.bin");
    const auto back = dir_ / (tag + "-back.bin");
    {
      std::mt19937_64 rng(std::hash<std::string>{}(tag));
      std::ofstream f(up, std::ios::binary);
      std::vector<uint64_t> block(8192);
      for (int k = 0; k < 160; ++k) {  // 160 * 64 KiB = 10 MiB
        for (auto& w : block) w = rng();
        f.write(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(uint64_t));
      }
    }
    EXPECT_TRUE(shelltest::Run(
        SSH(i, s, host, fmt::format("'cat > {}' < {}", there.string(), up.string())), &out))
        << out;
    EXPECT_TRUE(shelltest::Run(
        SSH(i, s, host, fmt::format("'cat {}' > {}", there.string(), back.string())), &out))
        << out;
    const std::string sums = shelltest::Output(fmt::format(
        "cd {} && sha256sum {}-up.bin {}-there.bin {}-back.bin", dir_.string(), tag, tag, tag));
    std::istringstream lines(sums);
    std::string sum, name, first;
    int n = 0;
    while (lines >> sum >> name) {
      if (n++ == 0) first = sum;
      EXPECT_EQ(sum, first) << name;
    }
    EXPECT_EQ(n, 3) << sums;
    EXPECT_EQ(std::filesystem::file_size(back), 10u << 20);
  }

  // Opens station s's ssh door for a window, through its control socket.
  void OpenDoor(const Station& s) {
    const std::string answer =
        shelltest::Output("curl -s --max-time 30 --unix-socket " + s.Socket() +
                          " -X POST -d '{\"open\":true,\"seconds\":600}' http://d/ssh-door");
    EXPECT_NE(answer.find("\"by\":\"window\""), std::string::npos) << answer;
  }

  std::unique_ptr<ChildProcess> sshd_;
};

TEST_F(DialSSH, SSHThroughTheDialClientRunsACommandAndCopiesBothWays) {
  stations_.reserve(2);
  Station& a = Bring(0, "hub");
  Station& b = Bring(1, "berlin");
  StartSSHD(1);
  ASSERT_TRUE(Eventually([&] { return Online(a, b.device_id); }, 60s)) << a.daemon->Stderr();
  // Before the door opens nothing answers on B's overlay port 22.
  std::string out;
  EXPECT_FALSE(shelltest::Run(SSH(0, a, b.overlay_ip, "true"), &out));
  EXPECT_NE(out.find("dovand dial: daemon refused dial: 502 Bad Gateway"), std::string::npos)
      << out;
  OpenDoor(b);
  RunAndCopyBothWays(0, a, b.overlay_ip, "a");
  // Closed again, the port is gone at once.
  EXPECT_NE(shelltest::Output("curl -s --max-time 30 --unix-socket " + b.Socket() +
                              " -X POST -d '{\"open\":false}' http://d/ssh-door")
                .find("\"open\":false"),
            std::string::npos);
  EXPECT_FALSE(shelltest::Run(SSH(0, a, b.overlay_ip, "true"), &out));
  EXPECT_NE(out.find("dovand dial: daemon refused dial: 502 Bad Gateway"), std::string::npos)
      << out;
}

TEST_F(DialSSH, AMemberWithoutATunnelSSHesThroughTheAuthoritysChainDial) {
  stations_.reserve(3);
  std::string out;
  ASSERT_TRUE(shelltest::Run(In(1, "ip route add blackhole 10.78.3.0/24"), &out)) << out;
  ASSERT_TRUE(shelltest::Run(In(2, "ip route add blackhole 10.78.2.0/24"), &out)) << out;
  Station& a = Bring(0, "hub");
  Station& b = Bring(1, "berlin");
  Station& c = Bring(2, "oslo");
  StartSSHD(1);
  ASSERT_TRUE(Eventually(
      [&] { return Online(a, b.device_id) && Online(a, c.device_id) && Online(c, a.device_id); },
      60s))
      << a.daemon->Stderr() << c.daemon->Stderr();
  OpenDoor(b);
  RunAndCopyBothWays(2, c, b.overlay_ip, "c");
  EXPECT_FALSE(Online(c, b.device_id));
}

}  // namespace
}  // namespace e2e
